/*
 * Sorts the dependency names of a package manifest into buckets and names its framework and UI
 * library. Both jobs read fixed tables in order, so the position of a row decides which answer
 * wins. classify_all_deps sends the names of the two lists through bucket_of, which searches
 * bucket_table, while detect_framework_profile asks has_dependency for the names it knows and
 * looks at folders only for next. Apart from the bucket table, built once, nothing is kept between
 * calls.
 */
#include "scan/classify.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::scan::classify {

namespace {

// The views point at string literals, so a name returned by bucket_of stays valid for the whole
// run.
struct Bucket {
  std::string_view name;
  std::vector<std::string_view> exact;
  std::vector<std::string_view> prefixes;
};

// Built on the first call and shared afterwards. Where two rows could match in the same way, the
// earlier one wins.
const std::vector<Bucket>& bucket_table() {
  static const std::vector<Bucket> table = {
      {"framework",
       {"koa", "next", "nuxt", "vite", "hono", "nest", "remix", "astro", "gatsby", "svelte", "express", "fastify",
        "sveltekit"},
       {"@sveltejs/", "@remix-run/"}},
      {"ui_library", {"vue", "react", "preact", "angular", "solid-js", "htmx.org", "react-dom"}, {}},
      {"ui_components", {}, {"@radix-ui/", "@shadcn/"}},
      {"database",
       {"pg", "knex", "redis", "prisma", "mysql2", "typeorm", "ioredis", "mongoose", "sequelize", "drizzle-orm",
        "better-sqlite3"},
       {"@supabase/", "@prisma/"}},
      {"auth", {"jose", "bcrypt", "argon2", "passport", "bcryptjs", "jsonwebtoken"}, {"@clerk/", "@auth0/", "@auth/"}},
      {"payments", {"stripe", "lemon-squeezy", "paypal-rest-sdk"}, {}},
      {"email", {"resend", "nodemailer"}, {"@sendgrid/"}},
      {"testing", {"jest", "chai", "mocha", "vitest", "cypress", "puppeteer", "playwright"}, {"@testing-library/"}},
      {"linting", {"biome", "eslint", "prettier"}, {}},
      {"build", {"tsx", "tsup", "turbo", "rollup", "webpack", "esbuild"}, {}},
      {"styling", {"sass", "emotion", "postcss", "tailwindcss", "styled-components"}, {}},
      {"state_management", {"mobx", "jotai", "redux", "pinia", "recoil", "zustand"}, {}},
      {"logging", {"pino", "morgan", "bunyan", "winston"}, {}},
      {"language", {"typescript"}, {}},
      // The error-monitoring service's public client scope and its internal one.
      {"monitoring", {}, {"@sentry/", "@sentry-internal/"}},
      {"cloud", {}, {"@aws-sdk/", "@google-cloud/", "@azure/"}},
      {"platform", {}, {"@vercel/"}},
      {"editor", {}, {"@tiptap/"}},
      {"data_fetching", {}, {"@tanstack/"}},
      {"api", {}, {"@trpc/"}},
  };
  return table;
}

// A list that is null or an array counts as holding no names.
bool has_dependency(const nlohmann::json& dependencies, const nlohmann::json& dev_dependencies, std::string_view name) {
  for (const auto* list : {&dependencies, &dev_dependencies}) {
    if (list->is_object() && list->contains(name)) return true;
  }
  return false;
}

}  // namespace

// Exact names of the whole table are tried before any prefix, so an exact entry in a late row
// beats a prefix in an early one. "@sveltejs/kit" has no exact entry and lands in "framework" by
// its prefix "@sveltejs/".
std::optional<std::string_view> bucket_of(std::string_view name) {
  for (const auto& bucket : bucket_table()) {
    if (std::find(bucket.exact.begin(), bucket.exact.end(), name) != bucket.exact.end()) return bucket.name;
  }
  for (const auto& bucket : bucket_table()) {
    for (std::string_view prefix : bucket.prefixes) {
      if (name.starts_with(prefix)) return bucket.name;
    }
  }
  return std::nullopt;
}

nlohmann::json classify_all_deps(const nlohmann::json& dependencies, const nlohmann::json& dev_dependencies) {
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> buckets;
  for (const auto* list : {&dependencies, &dev_dependencies}) {
    if (!list->is_object()) continue;
    for (const auto& [name, value] : list->items()) {
      // A name already met in dependencies is skipped in devDependencies, or it would stand twice
      // in its bucket.
      if (!seen.insert(name).second) continue;
      if (auto bucket = bucket_of(name)) buckets[std::string(*bucket)].push_back(name);
    }
  }
  nlohmann::json result = nlohmann::json::object();
  for (auto& [bucket, names] : buckets) {
    // The names of the second list were appended after those of the first: "vue" from dependencies
    // and "react" from devDependencies arrive as vue, react and leave as react, vue.
    std::sort(names.begin(), names.end());
    result[bucket] = names;
  }
  return result;
}

nlohmann::json detect_framework_profile(const nlohmann::json& dependencies, const nlohmann::json& dev_dependencies,
                                        const repo::RepoRoot& repo, const std::filesystem::path& dir) {
  auto present = [&](std::string_view name) { return has_dependency(dependencies, dev_dependencies, name); };
  nlohmann::json profile = nlohmann::json::object();
  // next is settled before the table below is read, so a project with both next and vite is
  // "next". With neither folder present the variant is left out.
  if (present("next")) {
    profile["name"] = "next";
    if (repo.is_dir(dir / "app")) {
      profile["variant"] = "app-router";
    } else if (repo.is_dir(dir / "pages")) {
      profile["variant"] = "pages-router";
    }
  } else {
    // The order is the priority, as the loop stops at the first hit: astro together with vite
    // gives "astro". Several package names may lead to one framework.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFrameworks = {{
        {"nuxt", "nuxt"},
        {"@sveltejs/kit", "sveltekit"},
        {"sveltekit", "sveltekit"},
        {"remix", "remix"},
        {"@remix-run/node", "remix"},
        {"astro", "astro"},
        {"gatsby", "gatsby"},
        {"express", "express"},
        {"fastify", "fastify"},
        {"hono", "hono"},
        {"vite", "vite"},
    }};
    for (const auto& [dependency, framework] : kFrameworks) {
      if (present(dependency)) {
        profile["name"] = framework;
        break;
      }
    }
  }
  // Looked up independently of the framework, so a next project with react reports both.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLibraries = {{
      {"react", "react"},
      {"react-dom", "react"},
      {"vue", "vue"},
      {"svelte", "svelte"},
      {"solid-js", "solid"},
  }};
  for (const auto& [dependency, library] : kLibraries) {
    if (present(dependency)) {
      profile["ui_library"] = library;
      break;
    }
  }
  return profile.empty() ? nlohmann::json(nullptr) : profile;
}

}  // namespace quorvane::scan::classify
