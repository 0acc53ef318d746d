#include "workflows/hook_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context_engine/graph_snapshot.h"
#include "context_engine/resolver.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/project.h"
#include "workflows/spec_node_sync.h"

namespace quorvane::workflows::hook_plan {
namespace {

using context_engine::drift::DriftLevel;

db::context_node::ContextNode plain_node(std::string id, std::string name, std::string content) {
  db::context_node::ContextNode node;
  node.id = std::move(id);
  node.name = std::move(name);
  node.content = std::move(content);
  return node;
}

TEST(FormatContextBundleTest, SectionsInFixedOrderAndOnlyWhenTheyHaveNodes) {
  struct Case {
    std::string label;
    ContextBundle bundle;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"standards only", {.rules = {}, .specs = {}, .standards = {plain_node("s", "Style", "tabs")}},
       "## Standards\n### Style\ntabs\n"},
      {"two rules and a spec",
       {.rules = {plain_node("r1", "A", "a"), plain_node("r2", "B", "b")}, .specs = {plain_node("p", "S", "s")}, .standards = {}},
       "## Rules\n### A\na\n### B\nb\n## Specs\n### S\ns\n"},
      {"empty content", {.rules = {}, .specs = {plain_node("p", "Blank", "")}, .standards = {}}, "## Specs\n### Blank\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_context_bundle(c.bundle), c.expected) << c.label;
  }
}

// The project's own record as a person reads it: a constraint node under "Constraint" (its
// stored name carries a hash and repeats the text), the lists of the Tech Stack and Non-Goals
// nodes as lists, inside their envelopes.
TEST(FormatContextBundleTest, FieldNodesReadAsNamesAndLists) {
  auto field = [](std::string name, std::string type, std::string content) {
    auto node = plain_node("id-" + name.substr(0, 3), std::move(name), "");
    node.type = std::move(type);
    node.scope_level = "project";
    node.content = context_engine::resolver::envelope(node.id, node.type, content);
    return node;
  };
  struct Case {
    db::context_node::ContextNode node;
    std::string heading;
    std::string inner;
  };
  const Case cases[] = {
      {field("Constraint [9cf203e5]: no default exports", "rule", "no default exports"), "Constraint",
       "no default exports"},
      {field("Non-Goals", "spec", R"(["no ads","no tracking"])"), "Non-Goals", "- no ads\n- no tracking"},
      {field("Tech Stack", "spec", R"([{"language":"Rust","source":"Cargo.toml"},{"manual":true,"language":"db","name":"SQLite"}])"),
       "Tech Stack", "- **Rust** (Cargo.toml)\n- **db**: SQLite"},
      {field("Non-Goals", "spec", "written by hand"), "Non-Goals", "written by hand"},
      {field("Project Goal", "spec", R"(["a"])"), "Project Goal", R"(["a"])"},
  };
  for (const auto& c : cases) {
    const std::string expected = fmt::format("### {}\n<quorvane_user_context source=\"{}\" type=\"{}\">\n{}\n"
                                             "</quorvane_user_context>\n",
                                             c.heading, c.node.id, c.node.type, c.inner);
    const std::string text = format_context_bundle({.rules = {}, .specs = {c.node}, .standards = {}});
    EXPECT_EQ(text, "## Specs\n" + expected) << c.node.name;
  }
}

TEST(FilterBundleToIdsTest, KeepsListedNodesInBundleOrder) {
  ContextBundle bundle{.rules = {plain_node("r1", "A", "a"), plain_node("r2", "B", "b")},
                       .specs = {plain_node("p", "S", "s")},
                       .standards = {plain_node("s", "T", "t")}};
  ContextBundle filtered = filter_bundle_to_ids(bundle, {"s", "r2", "unknown"});
  EXPECT_EQ(filtered.rules.size(), 1u);
  EXPECT_EQ(filtered.rules[0].id, "r2");
  EXPECT_TRUE(filtered.specs.empty());
  ASSERT_EQ(filtered.standards.size(), 1u);
  EXPECT_EQ(bundle_node_ids(bundle), (std::vector<std::string>{"r1", "r2", "p", "s"}));
  EXPECT_EQ(filter_bundle_to_ids(bundle, {}), ContextBundle{});
}

TEST(CapBundleTest, KeepsWholeLeadingNodesWithinTheCapAndAtLeastOne) {
  ContextBundle bundle{.rules = {plain_node("r1", "A", std::string(10, 'a')), plain_node("r2", "B", std::string(10, 'b'))},
                       .specs = {plain_node("p", "S", std::string(10, 's'))},
                       .standards = {}};
  // "## Rules\n" then "### A\n" + 10 + "\n" per rule: 9 + 17 + 17; "## Specs\n" 9 + 17.
  struct Case {
    std::string label;
    std::size_t cap;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"everything fits", 69, {"r1", "r2", "p"}},
      {"one byte short of the spec", 68, {"r1", "r2"}},
      {"first rule only", 42, {"r1"}},
      {"the first node even over the cap (cut)", 1, {"r1"}},
  };
  for (const auto& c : cases) {
    CappedBundle capped = cap_bundle(bundle, c.cap);
    EXPECT_EQ(bundle_node_ids(capped.bundle), c.kept) << c.label;
    EXPECT_EQ(capped.bytes, format_context_bundle(capped.bundle).size()) << c.label;
  }
  EXPECT_EQ(cap_bundle(ContextBundle{}, 10).bytes, 0u);

  // A node larger than a whole answer on its own is cut to fit, its envelope kept whole, with a
  // note at the cut saying where to read it.
  const std::string huge = context_engine::resolver::envelope("big", "spec", std::string(3 * kMaxContextBytes, 'x'));
  CappedBundle cut = cap_bundle(ContextBundle{.rules = {}, .specs = {plain_node("big", "Big", huge)}, .standards = {}},
                                kMaxContextBytes);
  ASSERT_EQ(cut.bundle.specs.size(), 1u);
  const std::string& kept = cut.bundle.specs[0].content;
  EXPECT_LE(cut.bytes, kMaxContextBytes);
  EXPECT_EQ(cut.bytes, format_context_bundle(cut.bundle).size());
  EXPECT_TRUE(kept.starts_with("<quorvane_user_context source=\"big\" type=\"spec\">\nxxx"));
  EXPECT_TRUE(kept.ends_with("quorvane_check_constraint tool for the file]\n</quorvane_user_context>")) << kept.substr(kept.size() - 200);
}

// A rule of `size` characters in its envelope, its content opened and closed by markers, with a
// character outside the basic plane, one of three bytes and angle brackets in it, so that each
// agent's unit counts it differently.
db::context_node::ContextNode marked_rule(int i, std::size_t size) {
  std::string content = fmt::format("[start {:02}] \xF0\x9F\x98\x80 \xE6\x97\xA5 <a> ", i);
  const std::string end = fmt::format(" [end {:02}]", i);
  while (content.size() + end.size() < size) content += 'r';
  auto node = plain_node(fmt::format("node-{:02}", i), fmt::format("Rule {:02}", i), "");
  node.type = "rule";
  node.content = context_engine::resolver::envelope(node.id, node.type, content + end);
  return node;
}

// Over successive answers of one session in one folder (each given the nodes not yet handed
// over), every answer fits in its agent's room in that agent's own unit, the first names every
// node, each node comes whole once, and the notice of what is left says how to read it now only
// to an agent with the MCP tools.
TEST(FitAnswerTest, EveryNodeComesWholeOnceOverSuccessiveAnswersEachWithinTheRoom) {
  using integrations::adapters::TextUnit;
  struct Case {
    std::string agent;
    std::size_t rounds;  // the most answers twenty rules of 1,500 characters may need
    std::optional<bool> client_says_tools;  // what the hook client said of the session's tools
    bool tools;                             // whether a note may send the model to one
  };
  const Case cases[] = {{"claude-code", 4, std::nullopt, true},
                        {"claude-code", 4, false, false},  // the project's MCP server declined
                        {"codex", 4, std::nullopt, true},
                        {"gemini", 3, std::nullopt, false},
                        {"gemini", 3, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const AnswerRoom room = answer_room(c.agent, std::nullopt, c.client_says_tools);
    EXPECT_EQ(room.mcp_tools, c.tools);
    std::vector<db::context_node::ContextNode> left;
    for (int i = 0; i < 20; ++i) left.push_back(marked_rule(i, 1500));
    std::set<std::string> delivered;
    std::size_t rounds = 0;
    while (!left.empty() && rounds < 10) {
      ++rounds;
      const FittedAnswer answer = fit_answer({.rules = left, .specs = {}, .standards = {}}, 0, room, LeftFor{"src/a.ts"});
      EXPECT_LE(integrations::adapters::text_size(room.unit, answer.text), room.room);
      ASSERT_FALSE(answer.delivered.empty());
      std::vector<db::context_node::ContextNode> next;
      for (const auto& node : left) {
        const bool whole = std::find(answer.delivered.begin(), answer.delivered.end(), node.id) != answer.delivered.end();
        const std::string start = node.content.substr(node.content.find("[start"), 10);
        const std::string end = node.content.substr(node.content.find("[end"), 8);
        if (whole) {
          EXPECT_TRUE(delivered.insert(node.id).second) << node.id;
          EXPECT_NE(answer.text.find("### " + node.name + "\n" + node.content + "\n"), std::string::npos) << node.id;
        } else {
          EXPECT_EQ(answer.text.find(start), std::string::npos) << node.id;
          EXPECT_EQ(answer.text.find(end), std::string::npos) << node.id;
          // Named, with its id, in every answer that leaves it.
          EXPECT_NE(answer.text.find(fmt::format("- {} (id {})\n", node.name, node.id)), std::string::npos) << node.id;
          next.push_back(node);
        }
      }
      EXPECT_EQ(answer.left, next.size());
      if (!next.empty()) {
        EXPECT_NE(answer.text.find(fmt::format("## Not shown yet\n{} more of the rules", next.size())), std::string::npos);
        EXPECT_EQ(answer.text.find("quorvane_check_constraint tool (scope \"file:src/a.ts\")") != std::string::npos,
                  room.mcp_tools);
      }
      left = std::move(next);
    }
    EXPECT_TRUE(left.empty());
    EXPECT_LE(rounds, c.rounds);
    EXPECT_EQ(delivered.size(), 20u);
  }
}

TEST(FitAnswerTest, ANodeThatDoesNotFitBesideOthersIsPassedOverAndOnlyOneLongerThanAnyAnswerIsCut) {
  const AnswerRoom room = answer_room("codex", std::nullopt);
  auto sized = [](const std::string& id, std::size_t size) {
    return plain_node(id, "Node " + id, std::string(size, 'x'));
  };
  // The second does not fit beside the first; the third does, and comes in its place. Five more
  // were not read: they are counted.
  const FittedAnswer first =
      fit_answer({.rules = {sized("a", 3000), sized("b", 7000), sized("c", 1000)}, .specs = {}, .standards = {}}, 5,
                 room, LeftFor{"src/a.ts"});
  EXPECT_EQ(first.delivered, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(first.left, 6u);
  EXPECT_NE(first.text.find("6 more of the rules"), std::string::npos);
  EXPECT_NE(first.text.find("- Node b (id b)\n- and 5 more\n"), std::string::npos) << first.text;
  EXPECT_LE(first.text.size(), room.room);
  // Alone, it fits whole.
  const FittedAnswer second = fit_answer({.rules = {sized("b", 7000)}, .specs = {}, .standards = {}}, 0, room, LeftFor{"src/a.ts"});
  EXPECT_EQ(second.delivered, (std::vector<std::string>{"b"}));
  EXPECT_NE(second.text.find(std::string(7000, 'x')), std::string::npos);
  EXPECT_EQ(second.text.find("Not shown yet"), std::string::npos);

  // Longer than any answer of the agent holds beside the notice of what is left: its beginning,
  // a note saying where to read it whole (through the tools only where the agent has them), and
  // it counts as handed over.
  for (const std::string agent : {"codex", "gemini"}) {
    const AnswerRoom agent_room = answer_room(agent, std::nullopt);
    auto big = plain_node("big", "Big", context_engine::resolver::envelope("big", "spec", std::string(40'000, 'y')));
    const FittedAnswer cut = fit_answer({.rules = {}, .specs = {big}, .standards = {}}, 0, agent_room, LeftFor{"src/a.ts"});
    EXPECT_EQ(cut.delivered, std::vector<std::string>{"big"}) << agent;
    EXPECT_LE(integrations::adapters::text_size(agent_room.unit, cut.text), agent_room.room) << agent;
    EXPECT_TRUE(cut.text.starts_with("## Specs\n### Big\n<quorvane_user_context source=\"big\" type=\"spec\">\nyyy")) << agent;
    EXPECT_TRUE(cut.text.ends_with("]\n</quorvane_user_context>\n")) << agent;
    EXPECT_NE(cut.text.find("[cut by Quorvane: this node is longer than one hook answer holds"), std::string::npos);
    EXPECT_EQ(cut.text.find("quorvane_check_constraint") != std::string::npos, agent_room.mcp_tools) << agent;
  }
}

// A node is sized in the agent's own unit exactly as its rendered block counts there, whatever
// its name and content hold (characters of two, three and four bytes, angle brackets, a sequence
// cut short at the end of the name or of the content): a room of exactly the answer's size takes
// the node whole, one unit less does not; and at no room does an answer outgrow it.
TEST(FitAnswerTest, ANodeIsSizedAsItsRenderedBlockCountsInEachUnit) {
  struct Node {
    std::string label, id, name, content;
  };
  const std::vector<Node> nodes = {
      {"plain", "n1", "Plain rule", "Keep the tests green."},
      {"accents and brackets", "n2", "Caf\xC3\xA9 <rule>", "Use <b>\xE6\x97\xA5</b> and \xC3\xA9 here."},
      {"outside the basic plane", "n3", "\xF0\x9F\x98\x80 smile", "A \xF0\x9F\x98\x80 face, twice \xF0\x9F\x98\x80."},
      {"name cut short", "n4", "Broken \xE2\x82", "content after a broken name"},
      {"content cut short", "n5", "Tail", "ends in half a character \xF0\x9F"},
      {"lone continuation bytes", "n<6>", "\x80\x80 odd", "\xBF starts badly <x>"},
  };
  const std::string agents[] = {"claude-code", "codex", "gemini"};
  for (const auto& agent : agents) {
    for (const auto& n : nodes) {
      SCOPED_TRACE(agent + ": " + n.label);
      auto node = plain_node(n.id, n.name, context_engine::resolver::envelope(n.id, "rule", n.content));
      const ContextBundle bundle{.rules = {node}, .specs = {}, .standards = {}};
      const AnswerRoom wide = answer_room(agent, std::nullopt);
      const std::string whole = "## Rules\n### " + n.name + "\n" + node.content + "\n";
      const FittedAnswer all = fit_answer(bundle, 0, wide, LeftFor{"src/a.ts"});
      ASSERT_EQ(all.text, whole);
      const std::size_t size = integrations::adapters::text_size(wide.unit, whole);

      const FittedAnswer exact = fit_answer(bundle, 0, answer_room(agent, size), LeftFor{"src/a.ts"});
      EXPECT_EQ(exact.text, whole);
      EXPECT_EQ(exact.delivered, std::vector<std::string>{n.id});
      const FittedAnswer short_by_one = fit_answer(bundle, 0, answer_room(agent, size - 1), LeftFor{"src/a.ts"});
      EXPECT_TRUE(short_by_one.delivered.empty());

      // Beside a second node, over every room up to both whole: never past the room, and the
      // node named with its id whenever the answer leaves it and names anything.
      auto other = plain_node("m1", "Other \xE2\x82\xAC", context_engine::resolver::envelope("m1", "spec", "x"));
      const ContextBundle two{.rules = {node}, .specs = {other}, .standards = {}};
      for (std::size_t room = 0; room <= size + 120; ++room) {
        const AnswerRoom r = answer_room(agent, room);
        const FittedAnswer fitted = fit_answer(two, 0, r, LeftFor{"src/a.ts"});
        ASSERT_LE(integrations::adapters::text_size(r.unit, fitted.text), room) << room;
      }
    }
  }
}

// A node that fits only once its own name leaves the list of what is left is taken: the list is
// sized as it would stand with the node taken, not as it stood before. The room holds exactly the
// first two nodes and the list naming the third; the second's name is long, so the list naming
// it instead would not fit.
TEST(FitAnswerTest, ANodeFitsOnceItsOwnNameLeavesTheListOfWhatIsLeft) {
  auto rule = [](std::string id, std::string name, std::size_t size) {
    auto node = plain_node(std::move(id), std::move(name), "");
    node.type = "rule";
    node.content = context_engine::resolver::envelope(node.id, node.type, std::string(size, 'x'));
    return node;
  };
  const std::vector<db::context_node::ContextNode> rules = {
      rule("a", "A", 2000), rule("b", "B " + std::string(150, 'b'), 40), rule("c", "C", 6000)};
  const std::string expected = "## Rules\n### A\n" + rules[0].content + "\n### " + rules[1].name + "\n" +
                               rules[1].content +
                               "\n## Not shown yet\n1 more of the project's rules, specs and standards did not fit in "
                               "this message: each comes whole with your first tool calls on the project's files.\n"
                               "- C (id c)\n";
  for (const char* agent : {"claude-code", "codex", "gemini"}) {
    SCOPED_TRACE(agent);
    const AnswerRoom room = answer_room(agent, integrations::adapters::text_size(answer_room(agent, std::nullopt).unit, expected), false);
    const FittedAnswer answer = fit_answer({.rules = rules, .specs = {}, .standards = {}}, 0, room, LeftFor{});
    EXPECT_EQ(answer.text, expected);
    EXPECT_EQ(answer.delivered, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(answer.left, 1u);
  }
}

// A room too small even for the notice of what is left (a session start whose digest took the
// rest) hands over nothing; a room that holds the notice but no node names them all.
TEST(FitAnswerTest, ASmallRoomNamesWhatItCannotHoldOrSaysNothing) {
  std::vector<db::context_node::ContextNode> rules;
  for (int i = 0; i < 6; ++i) rules.push_back(marked_rule(i, 1500));
  AnswerRoom room = answer_room("claude-code", 40);
  FittedAnswer nothing = fit_answer({.rules = rules, .specs = {}, .standards = {}}, 0, room, LeftFor{});
  EXPECT_EQ(nothing.text, "");
  EXPECT_TRUE(nothing.delivered.empty());

  room = answer_room("claude-code", 1400);
  FittedAnswer named = fit_answer({.rules = rules, .specs = {}, .standards = {}}, 0, room, LeftFor{});
  EXPECT_TRUE(named.delivered.empty());
  EXPECT_LE(integrations::adapters::text_size(room.unit, named.text), 1400u);
  EXPECT_TRUE(named.text.starts_with("## Not shown yet\n6 more of the project's rules, specs and standards")) << named.text;
  for (const auto& rule : rules) EXPECT_NE(named.text.find("(id " + rule.id + ")"), std::string::npos) << named.text;
}

// Reading a bundle's contents in batches of growing size answers what capping the whole bundle
// answers, for caps that stop inside the first batches, at their edges and past them, and for
// bundles whose sections end inside a batch; a node gone from the database answers none.
class ReadDeliveredTest : public quorvane::testing::GraphTest {};

TEST_F(ReadDeliveredTest, AnswersWhatCappingTheWholeBundleAnswers) {
  ContextBundle whole;
  context_engine::graph_snapshot::BundleIds ids;
  struct Section {
    std::string type;
    int count;
    std::vector<db::context_node::ContextNode>* nodes;
    std::vector<std::string>* ids;
  };
  const std::vector<Section> sections = {{"rule", 45, &whole.rules, &ids.rules},
                                         {"spec", 3, &whole.specs, &ids.specs},
                                         {"standard", 70, &whole.standards, &ids.standards}};
  for (const auto& section : sections) {
    for (int i = 0; i < section.count; ++i) {
      // Sizes that vary, so the cap falls inside batches as well as at their ends.
      auto made = node(fmt::format("{} {}", section.type, i), "p1", "project", "", section.type,
                       std::string(100 + (i * 37) % 400, static_cast<char>('a' + i % 26)));
      section.ids->push_back(made.id);
      made.content = context_engine::resolver::envelope(made.id, made.type, made.content);
      section.nodes->push_back(std::move(made));
    }
  }
  const std::size_t all = format_context_bundle(whole).size();
  for (std::size_t cap : {std::size_t{1}, std::size_t{300}, std::size_t{2000}, std::size_t{5000}, std::size_t{16000},
                          all / 2, all - 1, all, kMaxContextBytes}) {
    SCOPED_TRACE(cap);
    auto read = read_delivered(conn, ids, cap);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    const CappedBundle expected = cap_bundle(whole, cap);
    EXPECT_EQ(bundle_node_ids((*read)->bundle), bundle_node_ids(expected.bundle));
    EXPECT_EQ((*read)->bytes, expected.bytes);
    EXPECT_EQ(format_context_bundle((*read)->bundle), format_context_bundle(expected.bundle));
  }

  ids.standards.insert(ids.standards.begin() + 40, "gone");
  auto gone = read_delivered(conn, ids, kMaxContextBytes);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

// Weighing the nodes by their names and their contents' sizes, and reading the contents of those
// it hands over only, answers what fitting the bundle read whole answers: for each agent's unit
// and rooms down to one that holds nothing, over bundles with characters each unit counts
// differently, the project's own nodes (a constraint, lists), a node longer than any answer, a
// first node longer than what one answer reads, and more than that in all (the rest counted).
class FitDeliveredTest : public quorvane::testing::GraphTest {
 protected:
  // A node of `size` bytes of content stored in the database, and where its row lies.
  context_engine::graph_snapshot::NodeRef stored(const std::string& name, const std::string& type,
                                                 const std::string& content, const std::string& scope_level = "feature") {
    made.push_back(node(name, "p1", scope_level, scope_level == "project" ? "" : "auth", type, content).id);
    auto row = conn.query_int64(fmt::format("SELECT rowid FROM context_node WHERE id = '{}'", made.back()));
    EXPECT_TRUE(row) << row.error();
    return {made.back(), row ? *row : 0};
  }
  static std::string content_of(int i, std::size_t size) {
    std::string content = fmt::format("[start {:03}] ", i);
    if (i % 3 == 0) content += "\xF0\x9F\x98\x80 \xE6\x97\xA5 <a> ";
    const std::string end = fmt::format(" [end {:03}]", i);
    while (content.size() + end.size() < size) content += static_cast<char>('a' + i % 26);
    return content + end;
  }
  // How many of the nodes' shapes keep a weight, each compared with the node's row.
  std::size_t weights_kept(const context_engine::graph_snapshot::BundleNodes& nodes) {
    std::size_t kept = 0;
    for (const auto* section : {&nodes.rules, &nodes.specs, &nodes.standards}) {
      for (const auto& ref : *section) {
        EXPECT_TRUE(ref.shape);
        const context_engine::graph_snapshot::NodeWeight* weight = ref.shape ? ref.shape->weight.get() : nullptr;
        if (!weight) continue;
        ++kept;
        auto row = conn.prepare("SELECT name, content FROM context_node WHERE id = ?1");
        EXPECT_TRUE(row && row->bind_all(std::string(ref.id)));
        auto stepped = row ? row->step() : Result<bool>(false);
        EXPECT_TRUE(stepped && *stepped) << ref.id;
        if (!stepped || !*stepped) continue;
        const std::string content = row->text(1).value_or("");
        EXPECT_EQ(weight->name, row->text(0).value_or("")) << ref.id;
        EXPECT_EQ(weight->content_bytes, content.size()) << ref.id;
        EXPECT_EQ(weight->sizes, integrations::adapters::text_sizes(content)) << ref.id;
      }
    }
    return kept;
  }
  // How many of the nodes' shapes keep a content, each compared with the node's row as an answer
  // hands it over (in its envelope, which names the node's type).
  std::size_t contents_kept(const context_engine::graph_snapshot::BundleNodes& nodes) {
    std::size_t kept = 0;
    for (const auto* section : {&nodes.rules, &nodes.specs, &nodes.standards}) {
      for (const auto& ref : *section) {
        auto content = ref.shape ? ref.shape->weight.content() : nullptr;
        if (!content) continue;
        ++kept;
        auto row = conn.prepare("SELECT type, content FROM context_node WHERE id = ?1");
        EXPECT_TRUE(row && row->bind_all(std::string(ref.id)));
        auto stepped = row ? row->step() : Result<bool>(false);
        EXPECT_TRUE(stepped && *stepped) << ref.id;
        if (!stepped || !*stepped) continue;
        EXPECT_EQ(content->text(), context_engine::resolver::envelope(ref.id, row->text(0).value_or(""),
                                                                      row->text(1).value_or("")))
            << ref.id;
      }
    }
    return kept;
  }

  std::deque<std::string> made;  // the ids the refs point into
};

TEST_F(FitDeliveredTest, AnswersWhatFittingTheBundleReadWholeAnswers) {
  using context_engine::graph_snapshot::BundleNodes;
  struct Case {
    std::string label;
    BundleNodes nodes;
  };
  std::vector<Case> cases;
  {
    BundleNodes varied;
    varied.rules.push_back(stored("Constraint [9cf203e5]: no default exports", "rule", "no default exports", "project"));
    for (int i = 0; i < 40; ++i) varied.rules.push_back(stored(fmt::format("Rule {:03}", i), "rule", content_of(i, 200 + (i * 577) % 2400)));
    varied.specs.push_back(stored("Tech Stack", "spec", R"([{"language":"Rust","source":"Cargo.toml"}])", "project"));
    varied.specs.push_back(stored("Non-Goals", "spec", R"(["no ads","no tracking"])", "project"));
    for (int i = 0; i < 30; ++i) varied.standards.push_back(stored(fmt::format("Standard {:03}", i), "standard", content_of(i, 150 + (i * 311) % 900)));
    cases.push_back({"varied sizes, units and the project's own nodes", varied});
  }
  {
    BundleNodes own;
    own.rules.push_back(stored("Constraint [0badf00d]: keep it small", "rule", "keep it small", "project"));
    own.specs.push_back(stored("Tech Stack", "spec", R"([{"language":"Go","source":"go.mod"}])", "project"));
    own.specs.push_back(stored("Non-Goals", "spec", R"(["no plugins"])", "project"));
    cases.push_back({"the project's own nodes alone", own});
  }
  {
    BundleNodes past;
    for (int i = 0; i < 200; ++i) past.rules.push_back(stored(fmt::format("Many {:03}", i), "rule", content_of(i, 1500)));
    cases.push_back({"more than one answer reads", past});
  }
  {
    BundleNodes longer;
    longer.specs.push_back(stored("Long spec", "spec", content_of(1, 40'000)));
    for (int i = 0; i < 6; ++i) longer.specs.push_back(stored(fmt::format("After {}", i), "spec", content_of(i, 800)));
    longer.standards.push_back(stored("Long standard", "standard", content_of(3, 12'000)));
    cases.push_back({"nodes longer than any answer", longer});
  }
  {
    BundleNodes huge;
    huge.rules.push_back(stored("Huge", "rule", content_of(2, kMaxContextBytes + 5000)));
    for (int i = 0; i < 4; ++i) huge.rules.push_back(stored(fmt::format("Behind {}", i), "rule", content_of(i, 500)));
    cases.push_back({"a first node longer than one answer reads", huge});
  }

  struct Room {
    std::string agent;
    std::optional<uint64_t> max_context;
  };
  const Room rooms[] = {{"claude-code", std::nullopt}, {"codex", std::nullopt}, {"gemini", std::nullopt},
                        {"claude-code", 3000},         {"gemini", 1400},        {"codex", 40}};
  for (const auto& c : cases) {
    const std::size_t total = c.nodes.rules.size() + c.nodes.specs.size() + c.nodes.standards.size();
    auto read = read_delivered(conn, c.nodes, kMaxContextBytes);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value()) << c.label;
    const std::size_t unread = total - bundle_node_ids((*read)->bundle).size();
    for (const auto& r : rooms) {
      SCOPED_TRACE(fmt::format("{}: {} {}", c.label, r.agent, r.max_context.value_or(0)));
      const AnswerRoom room = answer_room(r.agent, r.max_context);
      const FittedAnswer expected = fit_answer((*read)->bundle, unread, room, LeftFor{"src/a.ts"});
      auto weighed = fit_delivered(conn, c.nodes, room, LeftFor{"src/a.ts"});
      ASSERT_TRUE(weighed) << weighed.error();
      ASSERT_TRUE(weighed->has_value());
      EXPECT_EQ((*weighed)->text, expected.text);
      EXPECT_EQ((*weighed)->delivered, expected.delivered);
      EXPECT_EQ((*weighed)->left, expected.left);
      EXPECT_LE(integrations::adapters::text_size(room.unit, (*weighed)->text), room.room);
    }
  }

  // The project's own nodes read as a person reads them, as the session start shows them.
  auto own = fit_delivered(conn, cases[1].nodes, answer_room("claude-code", std::nullopt), LeftFor{"src/a.ts"});
  ASSERT_TRUE(own && own->has_value());
  const std::string& text = (*own)->text;
  EXPECT_NE(text.find("### Constraint\n<quorvane_user_context"), std::string::npos) << text;
  EXPECT_NE(text.find("### Tech Stack\n<quorvane_user_context source=\"" + std::string(cases[1].nodes.specs[0].id) +
                      "\" type=\"spec\">\n- **Go** (go.mod)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(">\n- no plugins\n</quorvane_user_context>"), std::string::npos) << text;
  EXPECT_EQ((*own)->left, 0u);
}

// A node gone since the snapshot named it, or a row that holds another node now, answers none:
// the caller resolves from the database.
TEST_F(FitDeliveredTest, ANodeGoneOrMovedAnswersNone) {
  using context_engine::graph_snapshot::BundleNodes;
  BundleNodes nodes;
  for (int i = 0; i < 5; ++i) nodes.rules.push_back(stored(fmt::format("Rule {}", i), "rule", content_of(i, 300)));
  const auto other = stored("Other", "rule", "other");
  const AnswerRoom room = answer_room("claude-code", std::nullopt);
  for (const auto& [label, ref] : {std::pair<std::string, context_engine::graph_snapshot::NodeRef>{"gone", {"gone", 99999}},
                                   {"moved", {"moved", other.row}}}) {
    SCOPED_TRACE(label);
    BundleNodes with = nodes;
    with.rules.insert(with.rules.begin() + 3, ref);
    auto weighed = fit_delivered(conn, with, room, LeftFor{"src/a.ts"});
    ASSERT_TRUE(weighed) << weighed.error();
    EXPECT_FALSE(weighed->has_value());
  }
  auto whole = fit_delivered(conn, nodes, room, LeftFor{"src/a.ts"});
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->delivered.size(), 5u);
}

// A folder's nodes weighed once keep their weights in the graph copy, and the nodes handed over
// their contents, so the next answers in the folder weigh them and hand them over without reading
// their rows. Each way a node's name, content, type or scope is written (the node's update, a
// field node's sync, a statement of its own, a node removed) brings a copy whose kept weights and
// contents are the rows as they now stand, and answers the same as reading every content does.
TEST_F(FitDeliveredTest, KeptWeightsFollowEveryEditOfANodesNameOrContent) {
  namespace graph = context_engine::graph_snapshot;
  for (int i = 0; i < 30; ++i) stored(fmt::format("Rule {:03}", i), "rule", content_of(i, 200 + (i * 97) % 500));
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", made.front()));
  ASSERT_TRUE(spec_node_sync::sync_project_spec_nodes(conn, "p1"));  // the project's own nodes, in every bundle
  auto cleanup = [] {
    graph::wait_for_builds();
    graph::release_idle(std::chrono::steady_clock::now(), true);
  };
  cleanup();

  const AnswerRoom rooms[] = {answer_room("claude-code", 3000), answer_room("gemini", std::nullopt),
                              answer_room("codex", 1200)};
  // Weighs the folder on the copy current now, twice (the second time from the weights and
  // contents the first kept), against reading every content; then compares each kept weight and
  // content with its row.
  auto check = [&](const std::string& label) {
    SCOPED_TRACE(label);
    auto snapshot = graph::snapshot_for(conn, "p1");
    ASSERT_TRUE(snapshot);
    auto governing = snapshot->governing_of("src/auth/login.ts");
    ASSERT_TRUE(governing);
    const graph::BundleNodes nodes = snapshot->file_bundle_nodes(*governing);
    const std::size_t total = nodes.rules.size() + nodes.specs.size() + nodes.standards.size();
    ASSERT_GT(total, 16u);
    auto read = read_delivered(conn, nodes, kMaxContextBytes);
    ASSERT_TRUE(read && read->has_value());
    const std::size_t unread = total - bundle_node_ids((*read)->bundle).size();
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& room : rooms) {
        SCOPED_TRACE(fmt::format("pass {}, room {}", pass, room.room));
        const FittedAnswer expected = fit_answer((*read)->bundle, unread, room, LeftFor{"src/auth/login.ts"});
        auto weighed = fit_delivered(conn, nodes, room, LeftFor{"src/auth/login.ts"});
        ASSERT_TRUE(weighed) << weighed.error();
        ASSERT_TRUE(weighed->has_value());
        EXPECT_EQ((*weighed)->text, expected.text);
        EXPECT_EQ((*weighed)->delivered, expected.delivered);
        EXPECT_EQ((*weighed)->left, expected.left);
      }
    }
    EXPECT_GE(weights_kept(nodes), 16u);  // the leading nodes were weighed, and kept
    EXPECT_GE(contents_kept(nodes), 3u);  // and the ones handed over
  };

  check("as created");
  // Each edit makes a node's weight other than it was: longer, renamed, with characters each
  // unit counts differently, a field node rewritten in place, a node gone.
  ASSERT_TRUE(db::context_node::update_context_node(conn, made[2], {.content = content_of(2, 2600)}));
  check("a longer content through the node's update");
  ASSERT_TRUE(db::context_node::update_context_node(conn, made[3], {.name = std::string("Renamed rule with a longer name")}));
  check("a new name through the node's update");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET content = ?1 WHERE id = ?2",
                           std::string("<<<\xF0\x9F\x98\x80 \xE6\x97\xA5>>> ") + std::string(300, 'x'), made[4]));
  check("a content written by a statement of its own");
  ASSERT_TRUE(db::project::update_project(conn, "p1", std::nullopt, std::nullopt, std::string(900, 'g'), std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(spec_node_sync::sync_project_spec_nodes(conn, "p1"));
  check("the project's goal rewritten by the sync");
  ASSERT_TRUE(db::context_node::update_context_node(conn, made[0], {.type = std::string("standard")}));
  ASSERT_TRUE(conn.execute("UPDATE context_node SET type = 'spec' WHERE id = ?1", made[5]));
  check("a type changed, through the node's update and by a statement");
  ASSERT_TRUE(db::context_node::update_context_node(
      conn, made[6], {.name = std::string("Constraint [5eed0001]: scoped up"), .scope_level = std::string("project")}));
  check("a node's scope and name made the project's constraint");
  ASSERT_TRUE(conn.execute("DELETE FROM context_node WHERE id = ?1", made[1]));
  check("a node removed");
  cleanup();
}

// A copy read anew (as when writers make its overlay fold) keeps the weights the copy before it
// measured, and the contents it handed over, in its base and in its change layers, for the nodes
// unchanged since, and none for a node edited since.
TEST_F(FitDeliveredTest, ACopyReadAnewKeepsTheWeightsOfTheNodesUnchangedSince) {
  namespace graph = context_engine::graph_snapshot;
  auto cleanup = [] {
    graph::wait_for_builds();
    graph::release_idle(std::chrono::steady_clock::now(), true);
  };
  cleanup();
  for (int i = 0; i < 30; ++i) stored(fmt::format("Rule {:03}", i), "rule", content_of(i, 300 + (i * 53) % 400));
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", made.front()));
  // Weighs the folder on `snapshot`, keeping every node's weight.
  auto weigh = [&](const graph::GraphSnapshot& snapshot) {
    auto governing = snapshot.governing_of("src/auth/a.ts");
    EXPECT_TRUE(governing);
    if (!governing) return graph::BundleNodes{};
    graph::BundleNodes nodes = snapshot.file_bundle_nodes(*governing);
    auto answer = fit_delivered(conn, nodes, answer_room("claude-code", 3000), LeftFor{"src/auth/a.ts"});
    EXPECT_TRUE(answer && answer->has_value());
    return nodes;
  };
  auto first = graph::snapshot_for(conn, "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(weights_kept(weigh(*first)), 30u);
  // A node edited: the copy brought up to date holds it in a change layer, weighed there.
  ASSERT_TRUE(db::context_node::update_context_node(conn, made[7], {.content = content_of(7, 1900)}));
  auto layered = graph::snapshot_for(conn, "p1");
  ASSERT_TRUE(layered);
  ASSERT_GT(layered->overlay_size(), 0u);
  EXPECT_EQ(weights_kept(weigh(*layered)), 30u);

  ASSERT_TRUE(db::context_node::update_context_node(conn, made[8], {.name = std::string("Rule eight, renamed")}));
  auto reread = graph::GraphSnapshot::read(conn, "p1", layered.get());
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->overlay_size(), 0u);
  auto again = (*reread)->governing_of("src/auth/a.ts");
  ASSERT_TRUE(again);
  const graph::BundleNodes carried = (*reread)->file_bundle_nodes(*again);
  EXPECT_EQ(weights_kept(carried), 29u);  // each compared with its row
  EXPECT_GE(contents_kept(carried), 1u);   // the ones handed over, each compared with its row
  for (const auto& ref : carried.rules) {
    if (ref.id == made[7]) {
      EXPECT_TRUE(ref.shape->weight.get()) << "the layer's weight";
    }
    if (ref.id == made[8]) {
      EXPECT_FALSE(ref.shape->weight.get()) << "renamed since";
    }
  }
  cleanup();
}

TEST(DriftAdviceTest, MapsEachLevel) {
  EXPECT_EQ(drift_advice(DriftLevel::Low, "a.rs", "auth"), (std::pair<std::string, std::optional<Notification>>{"allow", std::nullopt}));
  auto medium = drift_advice(DriftLevel::Medium, "a.rs", "auth");
  EXPECT_EQ(medium.first, "allow");
  EXPECT_EQ(medium.second, (Notification{"info", "Moderate drift: a.rs is related to but outside scope 'auth'"}));
  auto high = drift_advice(DriftLevel::High, "a.rs", "");
  EXPECT_EQ(high.first, "warn");
  EXPECT_EQ(high.second, (Notification{"warning", "High drift: a.rs is outside declared scope ''"}));
}

}  // namespace
}  // namespace quorvane::workflows::hook_plan
