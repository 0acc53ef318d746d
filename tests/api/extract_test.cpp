/*
 * Feeds hand-built requests to the body, query and path extractors and checks that each yields
 * either a filled record or a refusal with an exact status and text. The record types describe
 * their fields through a templated read, which the extractors call with a reader of their own; the
 * same description serves bodies sent as objects and as arrays. Body refusals are 415 for the
 * content type, 413 for size, 400 for syntax or nesting, and 422 for duplicate members or data
 * that does not fit. Query refusals are 400, as is a path value that does not convert. The tests
 * share only the request builders, outcome and the record types.
 */
#include "api/extract.h"

#include <gtest/gtest.h>

namespace quorvane::api::extract {
namespace {
namespace pagination = db::pagination;

Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = request.full_path = "/thing";
  // An empty type sends no header at all, which is how the 415 test covers a request without one.
  if (!content_type.empty()) request.headers.add("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

// Nested record used to check paths below the top level. Its count may be left out of an object,
// but not out of the array form, which needs both values.
struct Item {
  std::string name;
  uint32_t count = 0;
  // The order of the calls is the order of the values in the array form, so ["a",2] reads as name
  // "a" and count 2. Swapping two calls would change which positional bodies are accepted.
  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.defaulted("count", count);
  }
};

// Has one field for each way of reading, so a single record covers required, optional, patched,
// defaulted, nested and free-form members. Its seven reads are the "sequence of 7 elements" that
// the array form's refusals quote.
struct Create {
  std::string name;
  std::optional<std::string> description;
  // Keeps three states apart: member absent, member null, and member with a value. The plain
  // optional above folds the first two into nullopt.
  Patch<std::string> status;
  // The default is not zero, so a test can tell a default that was kept from a value that was
  // reset.
  int64_t order = 7;
  std::vector<Item> items;
  std::optional<bool> flag;
  nlohmann::json extra;
  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.optional("description", description);
    r.optional("status", status);
    r.defaulted("order", order);
    r.defaulted("items", items);
    // Although read as required, an optional target accepts a missing member as well as null, and
    // both give nullopt. Only the name can therefore cause "missing field" at the top level of
    // this record.
    r.required("flag", flag);
    r.defaulted("extra", extra);
  }
};

// The refusal's status and text, or 0 and the empty text when the body was accepted.
template <typename T>
std::pair<int, std::string> outcome(const Extracted<T>& result) {
  // Zero is no HTTP status, so an accepted body can never compare equal to an expected refusal.
  if (result) return {0, ""};
  return {result.error().status, result.error().body};
}

// Case and the blanks or tabs around the type do not matter, and whatever follows the semicolon is
// ignored. The main type must be application, and the subtype either json or a non-empty name
// ending in +json; that is why "application/+json" and "application/json-seq" fail.
TEST(ExtractJsonTest, ContentTypesThatNameJson) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},          {"application/json; charset=utf-8", true},
      {"Application/JSON", true},          {" application/json ;charset=UTF-8", true},
      {"application/vnd.api+json", true},  {"application/+json", false},
      {"application/jsonx", false},        {"text/plain", false},
      {"text/json", false},                {"", false},
      {"application/x-www-form-urlencoded", false},
      {"APPLICATION/VND.API+JSON; charset=utf-8", true},
      {"application/problem+Json", true},
      {"\tapplication/json\t", true},
      {"application/json;", true},
      {"  ;application/json", false},
      {"application/ json", false},
      {"application/json+xml", false},
      {"application/x+jsonp", false},
      {"application", false},
      {"text/x+json", false},
      {"application/json-seq", false},
      {"+json", false},
      {"a/+json", false},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(is_json_content_type(type), expected) << type;
}

TEST(ExtractJsonTest, RefusesABodyWithoutJsonContentTypeWith415) {
  for (const char* type : {"", "text/plain"}) {
    auto result = json_body<Create>(json_request(R"({"name":"a"})", type));
    EXPECT_EQ(outcome(result), std::make_pair(415, std::string(kMissingJsonContentType))) << type;
    // The refusal is plain text, unlike the JSON it was asked to read.
    EXPECT_EQ(result.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(ExtractJsonTest, BodyLimitIsTwoMebibytes) {
  // A JSON string body of exactly the limit is read; one byte more is refused before parsing.
  std::string at_limit = "\"" + std::string(kBodyLimit - 2, 'x') + "\"";
  // The two quotes count towards the limit: 2 + 2097150 = 2097152 bytes, which is 2 * 1024 * 1024.
  ASSERT_EQ(at_limit.size(), 2097152u);
  auto ok = json_value(json_request(at_limit));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->get_ref<const std::string&>().size(), kBodyLimit - 2);

  // A trailing space is legal JSON whitespace, so the size alone can be the reason for this
  // refusal.
  auto over = json_value(json_request(at_limit + " "));
  EXPECT_EQ(outcome(over), std::make_pair(413, std::string(kBodyTooLarge)));
  // The content type is looked at first, as for any JSON body.
  EXPECT_EQ(outcome(json_value(json_request(at_limit + " ", "text/plain"))).first, 415);
}

TEST(ExtractJsonTest, MalformedJsonIs400AndNeverEchoesTheBody) {
  // Planted in two of the bodies, once inside an unclosed object and once as a bare word, where a
  // parser message quoting its input would reveal it.
  const std::string secret = "c0ffee00c0ffee00c0ffee00c0ffee00";
  const std::string cases[] = {
      "",
      "{",
      "{\"token\": \"" + secret + "\"",
      "{\"token\": " + secret + "}",
      "[1, 2,]",
      "{} trailing",
      "{\"a\": tru}",
      "\"\xff\xfe\"",
  };
  for (const auto& body : cases) {
    auto result = json_value(json_request(body));
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error().status, 400) << body;
    EXPECT_TRUE(result.error().body.starts_with(kJsonSyntaxPrefix)) << result.error().body;
    EXPECT_EQ(result.error().body.find(secret), std::string::npos) << result.error().body;
    // nlohmann's own parse errors quote the offending input after "last read", so this catches its
    // message being passed through even for bodies without the secret.
    EXPECT_EQ(result.error().body.find("last read"), std::string::npos) << result.error().body;
  }
}

TEST(ExtractJsonTest, NestingBeyondTheLimitIs400) {
  // Gives depth opening and depth closing brackets, so the arrays nest exactly depth levels and
  // the text is twice that long.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_value(json_request(nested(kMaxJsonDepth))).has_value());
  auto deep = json_value(json_request(nested(kMaxJsonDepth + 1)));
  // The limit is inclusive: 128 levels are read and 129 are refused. The 600,000 bytes of the next
  // body stay under the size limit, so it too is refused for its depth and not with 413.
  EXPECT_EQ(outcome(deep), std::make_pair(400, std::string(kJsonSyntaxPrefix) + "nesting deeper than 128 levels"));
  // Bodies far past the limit, closed or not, are refused quickly and safely.
  EXPECT_EQ(outcome(json_value(json_request(nested(300'000)))),
            std::make_pair(400, std::string(kJsonSyntaxPrefix) + "nesting deeper than 128 levels"));
  // Only the status is checked here, because this body is both too deep and unclosed.
  EXPECT_EQ(json_value(json_request(std::string(1'000'000, '['))).error().status, 400);
}

// These go through json_value, with no record involved, so the check belongs to reading the
// document and covers members at every depth.
TEST(ExtractJsonTest, DuplicateMembersAreRefusedAnywhereWith422) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","name":"b"})", "name"},
      {R"({"name":"a","extra":{"k":1,"k":2}})", "k"},
      {R"({"name":"a","items":[{"name":"x"},{"name":"y","name":"z"}]})", "name"},
      {R"([{"id":1,"id":1}])", "id"},
      // Members the record never reads are refused all the same.
      {R"({"name":"a","unused":1,"unused":2})", "unused"},
  };
  for (const auto& [body, field] : cases) {
    auto result = json_value(json_request(body));
    // The message gives the bare member name without a path: the k repeated inside extra is
    // reported as `k`, not as extra.k.
    EXPECT_EQ(outcome(result),
              std::make_pair(422, std::string(kJsonDataPrefix) + "duplicate field `" + field + "`"))
        << body;
  }
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(json_value(json_request(R"([{"id":1},{"id":2}])")).has_value());
  // Objects under different members each have their own set of names, so id may occur in both.
  EXPECT_TRUE(json_value(json_request(R"({"a":{"id":1},"b":{"id":2}})")).has_value());
}

TEST(ExtractJsonTest, ReadsARecordWithOptionalAndPatchFields) {
  // The member called unknown is not one the record reads, and it is ignored instead of refused.
  auto full = json_body<Create>(json_request(
      R"({"name":"n","description":"d","status":"open","order":-3,"items":[{"name":"i","count":2}],)"
      R"("flag":true,"extra":{"any":[1,null]},"unknown":1})"));
  ASSERT_TRUE(full.has_value()) << full.error().body;
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->description, "d");
  ASSERT_TRUE(full->status.has_value());
  EXPECT_EQ(full->status.value(), "open");
  EXPECT_EQ(full->order, -3);
  ASSERT_EQ(full->items.size(), 1u);
  EXPECT_EQ(full->items[0].count, 2u);
  EXPECT_EQ(full->flag, true);
  EXPECT_EQ(full->extra, nlohmann::json::parse(R"({"any":[1,null]})"));

  auto absent = json_body<Create>(json_request(R"({"name":"n"})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->description, std::nullopt);
  EXPECT_TRUE(absent->status.absent());
  EXPECT_EQ(absent->order, 7);  // the default stays
  EXPECT_EQ(absent->flag, std::nullopt);

  auto nulls = json_body<Create>(json_request(R"({"name":"n","description":null,"status":null,"flag":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->description, std::nullopt);
  // Null must stay distinct from absent for a patch, or a caller could not tell "clear this" from
  // "leave this alone".
  EXPECT_TRUE(nulls->status.is_null());
  EXPECT_FALSE(nulls->status.absent());
}

// The path joins members with dots and elements with a zero-based index, and is left out when the
// body itself is at fault. A missing member is reported at the record that lacks it, hence
// items[1] and not items[1].name. The wrong kind of value is an "invalid type", while an integer
// outside the target's range is an "invalid value": 4294967296 is one more than a u32 holds.
// Numbers are quoted in the text, strings are not.
TEST(ExtractJsonTest, RecordsThatDoNotFitAre422WithThePathOfTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":5})", "name: invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "name: invalid type: null, expected a string"},
      {R"({"name":"n","order":null})", "order: invalid type: null, expected i64"},
      {R"({"name":"n","order":1.5})", "order: invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"n","order":"3"})", "order: invalid type: string, expected i64"},
      {R"({"name":"n","order":18446744073709551615})", "order: invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"name":"n","items":{}})", "items: invalid type: map, expected a sequence"},
      {R"({"name":"n","items":[{"name":"a"},{}]})", "items[1]: missing field `name`"},
      {R"({"name":"n","items":[{"name":"a","count":-1}]})", "items[0].count: invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","items":[{"name":"a","count":4294967296}]})",
       "items[0].count: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","flag":"yes"})", "flag: invalid type: string, expected a boolean"},
      {R"("text")", "invalid type: string, expected a map"},
      // The array form: the fields' values in order, every one present.
      {R"([])", "invalid length 0, expected a sequence of 7 elements"},
      {R"(["n",null,null,7,[],null])", "invalid length 6, expected a sequence of 7 elements"},
      {R"(["n",null,null,7,[],null,{},1])", "invalid length 8, expected a sequence of 7 elements"},
      {R"([5,null,null,7,[],null,{}])", "name: invalid type: integer `5`, expected a string"},
      {R"([null,null,null,7,[],null,{}])", "name: invalid type: null, expected a string"},
      {R"(["n",null,null,null,[],null,{}])", "order: invalid type: null, expected i64"},
      {R"(["n",null,null,7,[["a",-1]],null,{}])", "items[0].count: invalid value: integer `-1`, expected u32"},
      {R"(["n",null,null,7,[["a"]],null,{}])", "items[0]: invalid length 1, expected a sequence of 2 elements"},
  };
  for (const auto& [body, reason] : cases) {
    auto result = json_body<Create>(json_request(body));
    EXPECT_EQ(outcome(result), std::make_pair(422, std::string(kJsonDataPrefix) + reason)) << body;
  }
}

// Both fields have defaults, so a body can test one bound of one field alone.
struct Wide {
  uint32_t u = 0;
  int32_t i = 0;
  template <typename R>
  void read(R& r) {
    r.defaulted("u", u);
    r.defaulted("i", i);
  }
};

TEST(ExtractJsonTest, IntegerBoundsAreExact) {
  auto edges = json_body<Wide>(json_request(R"({"u":4294967295,"i":-2147483648})"));
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->u, 4294967295u);
  EXPECT_EQ(edges->i, INT32_MIN);
  // One above the largest int32_t, 2147483647; the next line goes one below the smallest,
  // -2147483648. Either must be refused, not wrapped.
  EXPECT_EQ(json_body<Wide>(json_request(R"({"i":2147483648})")).error().status, 422);
  EXPECT_EQ(json_body<Wide>(json_request(R"({"i":-2147483649})")).error().status, 422);
}

// A record may come as the array of its fields' values in declaration order; what it reads is
// exactly what the object form with the same values reads.
TEST(ExtractJsonTest, RecordsGivenAsArraysOfTheirValuesInFieldOrder) {
  // The two forms may be mixed at different levels: the outer record is an array, its first item
  // is an array too, and its second is an object that leaves count to its default of 0.
  auto positional = json_body<Create>(
      json_request(R"(["Positional","d",null,3,[["a",2],{"name":"b"}],true,{"k":[1]}])"));
  ASSERT_TRUE(positional.has_value()) << positional.error().body;
  auto named = json_body<Create>(json_request(
      R"({"name":"Positional","description":"d","status":null,"order":3,)"
      R"("items":[{"name":"a","count":2},{"name":"b"}],"flag":true,"extra":{"k":[1]}})"));
  ASSERT_TRUE(named.has_value());
  for (const Create* body : {&*positional, &*named}) {
    EXPECT_EQ(body->name, "Positional");
    EXPECT_EQ(body->description, "d");
    EXPECT_TRUE(body->status.is_null());
    EXPECT_EQ(body->order, 3);
    ASSERT_EQ(body->items.size(), 2u);
    EXPECT_EQ(body->items[0].name, "a");
    EXPECT_EQ(body->items[0].count, 2u);
    EXPECT_EQ(body->items[1].count, 0u);
    EXPECT_EQ(body->flag, true);
    EXPECT_EQ(body->extra, nlohmann::json::parse(R"({"k":[1]})"));
  }

  // Null fills the place of a value that is not given, since the array form must hold all seven.
  // It is accepted for description, flag and extra, but would be refused for name or order.
  auto with_value = json_body<Create>(json_request(R"(["n",null,"open",7,[],null,null])"));
  ASSERT_TRUE(with_value.has_value()) << with_value.error().body;
  EXPECT_EQ(with_value->description, std::nullopt);
  ASSERT_TRUE(with_value->status.has_value());
  EXPECT_EQ(with_value->status.value(), "open");
  EXPECT_EQ(with_value->flag, std::nullopt);
}

TEST(ExtractJsonTest, BodiesGivenAsArrays) {
  auto list = json_body<std::vector<Item>>(json_request(R"([{"name":"a"},{"name":"b","count":3}])"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].count, 3u);
  // A plain vector does not take a lone object as a list of one; that is what OneOrMany adds
  // below.
  EXPECT_EQ(outcome(json_body<std::vector<Item>>(json_request(R"({"name":"a"})"))),
            std::make_pair(422, std::string(kJsonDataPrefix) + "invalid type: map, expected a sequence"));

  auto one = json_body<OneOrMany<Item>>(json_request(R"({"name":"a"})"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0].name, "a");
  auto many = json_body<OneOrMany<Item>>(json_request(R"([{"name":"a"},{"name":"b"}])"));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->items.size(), 2u);
  // With the array as the body itself, the path starts at the index, with no member name before
  // it.
  EXPECT_EQ(outcome(json_body<OneOrMany<Item>>(json_request(R"([{"name":"a"},{}])"))),
            std::make_pair(422, std::string(kJsonDataPrefix) + "[1]: missing field `name`"));
}

// Combines a map, whose keys are free, with a record whose fields sit beside it in the same
// object.
struct Labels {
  std::map<std::string, int> counts;
  Item item;
  template <typename R>
  void read(R& r) {
    r.required("counts", counts);
    // Flattening reads name and count from the outer object, so the body has "name" at its top
    // level and no "item" member.
    r.flatten(item);
  }
};

TEST(ExtractJsonTest, MapsAndFlattenedRecords) {
  auto ok = json_body<Labels>(json_request(R"({"counts":{"a":1,"b":2},"name":"flat"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->counts.at("b"), 2);
  EXPECT_EQ(ok->item.name, "flat");
  // A map's key takes its place in the path just as a member name does, giving counts.a.
  EXPECT_EQ(outcome(json_body<Labels>(json_request(R"({"counts":{"a":"x"},"name":"flat"})"))),
            std::make_pair(422, std::string(kJsonDataPrefix) + "counts.a: invalid type: string, expected i32"));
}

// --- query strings ---

Request query_request(std::string query) {
  Request request;
  request.method = "GET";
  request.path = request.full_path = "/list";
  // The query is stored without a leading question mark and still encoded, because decoding is
  // part of what is tested.
  request.query = std::move(query);
  return request;
}

// Only q must be present; the other fields cover an integer, a text, a boolean and a
// floating-point parameter.
struct Search {
  std::string q;
  std::optional<uint32_t> limit;
  std::optional<std::string> after;
  bool exact = false;
  std::optional<double> weight;
  template <typename R>
  void read(R& r) {
    r.required("q", q);
    r.optional("limit", limit);
    r.optional("after", after);
    r.defaulted("exact", exact);
    r.optional("weight", weight);
  }
};

TEST(ExtractQueryTest, FormDecodesNamesAndValues) {
  // Pairs are split before they are decoded, so x%3Dy=1 gives the name "x=y" and the value "1". A
  // plus becomes a space while %2B becomes a plus, the empty pair between the two ampersands is
  // dropped, and the broken escapes %zz and %4 are kept as they stand.
  auto pairs = query_pairs("q=a+b%20c%2Bd&empty=&bare&&x%3Dy=1&bad=%zz%4");
  ASSERT_TRUE(pairs.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"q", "a b c+d"}, {"empty", ""}, {"bare", ""}, {"x=y", "1"}, {"bad", "%zz%4"}};
  EXPECT_EQ(*pairs, expected);
  EXPECT_TRUE(query_pairs("").value().empty());
  EXPECT_EQ(query_pairs("q=%C3%A9").value()[0].second, "\xC3\xA9");
  // Bytes that are not UTF-8 after decoding fail the whole query, unlike a malformed escape, which
  // is kept as text.
  EXPECT_FALSE(query_pairs("q=%FF").has_value());
  EXPECT_FALSE(query_pairs("q=%C0%AF").has_value());  // an overlong form of '/'
}

TEST(ExtractQueryTest, ReadsTypedParameters) {
  auto ok = query<Search>(query_request("q=hello+world&limit=10&exact=true&weight=0.5&other=ignored"));
  ASSERT_TRUE(ok.has_value()) << ok.error().body;
  EXPECT_EQ(ok->q, "hello world");
  EXPECT_EQ(ok->limit, 10u);
  EXPECT_EQ(ok->after, std::nullopt);
  EXPECT_TRUE(ok->exact);
  EXPECT_EQ(ok->weight, 0.5);
}

// Unlike body faults, a value that does not convert is reported without the parameter's name. An
// empty value is not the same as an absent one: "limit=" fails as an integer although limit is
// optional.
TEST(ExtractQueryTest, ParametersThatDoNotFitAre400) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing field `q`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"q=a&limit=ten", "invalid digit found in string"},
      {"q=a&limit=", "cannot parse integer from empty string"},
      {"q=a&limit=-1", "invalid digit found in string"},
      {"q=a&limit=4294967296", "number too large to fit in target type"},
      {"q=a&exact=yes", "provided string was not `true` or `false`"},
      {"q=a&weight=0x10", "invalid float literal"},
      {"q=%FF", "invalid UTF-8 in query string"},
  };
  for (const auto& [raw, reason] : cases) {
    EXPECT_EQ(outcome(query<Search>(query_request(raw))), std::make_pair(400, std::string(kQueryPrefix) + reason))
        << raw;
  }
}

TEST(ExtractQueryTest, PaginationParametersReadFromTheQuery) {
  // The cursor's colons and bar arrive percent-encoded (%3A and %7C) and must come out decoded.
  auto both = query<pagination::PaginationParams>(query_request("limit=5&after=2026-01-01T00%3A00%3A00Z%7Cid1"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->limit, 5u);
  EXPECT_EQ(both->after, "2026-01-01T00:00:00Z|id1");
  // Both parameters are optional, so an empty query is accepted here, while Search refuses it for
  // lack of q.
  auto none = query<pagination::PaginationParams>(query_request(""));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->limit, std::nullopt);
  EXPECT_EQ(query<pagination::PaginationParams>(query_request("limit=many")).error().status, 400);
}

// --- path parameters ---

TEST(ExtractPathTest, ConvertsOrRefusesWith400) {
  Request request;
  // The parameters are set by hand as name and text pairs, so no router takes part.
  request.params = {{"id", "abc"}, {"n", "42"}};
  EXPECT_EQ(path_param<std::string>(request, "id").value(), "abc");
  EXPECT_EQ(path_param<uint32_t>(request, "n").value(), 42u);
  EXPECT_EQ(outcome(path_param<uint32_t>(request, "id")),
            std::make_pair(400, std::string(kPathPrefix) + "Cannot parse `abc` to a `u32`"));
  // A name that is not among the parameters gives 500, not 400: no text sent by the client failed
  // to convert.
  EXPECT_EQ(outcome(path_param<int64_t>(request, "missing")).first, 500);
}

}  // namespace
}  // namespace quorvane::api::extract
