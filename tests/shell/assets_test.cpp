/*
 * Checks how a request path finds its entry in an asset table, and what the embedded table and the
 * app context contain. serve_asset tries several keys for a path and ends at /index.html, so that
 * a route of the interface still loads the document. The first tests build small tables of their
 * own; the last two read the real embedded data, so their names, counts and sizes must change
 * along with it.
 */
#include <gtest/gtest.h>

#include "morva/config/app_context.h"
#include "morva/config/assets.h"
#include "test_assets.h"

using namespace morva;

namespace {

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The query is cut off first. Then /about finds /about.html and /docs finds /docs/index.html; a
// path without any match, or with other letter case, gets the document.
TEST(AssetLookup, FollowsTheCandidateOrderAndFallsBackToTheDocument) {
  test::OwnedAssets assets({{"/index.html", "<doc>"},
                            {"/about.html", "<about>"},
                            {"/docs/index.html", "<docs>"},
                            {"/assets/index-1.js", "export{}"},
                            {"/assets/dsp_bg.wasm", "\0asm"},
                            {"/assets/index-1.css", "body{}"}});
  auto table = assets.table();
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/library/some/route", "/index.html", "text/html"},  // a route of the interface
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/index-1.js", "/assets/index-1.js", "text/javascript"},
      {"/assets/index-1.js?v=2", "/assets/index-1.js", "text/javascript"},
      {"/assets/index-1.css", "/assets/index-1.css", "text/css"},
      {"/assets/dsp_bg.wasm", "/assets/dsp_bg.wasm", "application/wasm"},
      {"/assets/INDEX-1.JS", "/index.html", "text/html"},  // keys are exact
      {"/assets/index-1", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = shell::serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->mime_type, c.mime) << c.path;
  }
  // The rows compare key and type only; this shows that the content belongs to the key as well.
  EXPECT_EQ(text(shell::serve_asset(table, "/about")->bytes), "<about>");
}

// The fallback is an ordinary entry of the table: without /index.html an unknown path gets
// nothing.
TEST(AssetLookup, ATableWithoutDocumentServesNothingForUnknownPaths) {
  test::OwnedAssets assets(std::map<std::string, std::string>{{"/a.js", "1"}});
  EXPECT_FALSE(shell::serve_asset(assets.table(), "/b.js"));
  EXPECT_TRUE(shell::serve_asset(assets.table(), "/a.js"));
}

// The key matches, so the refusal can only come from the five bytes stored under it.
TEST(AssetLookup, CorruptEntriesAreNotServed) {
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  shell::AssetEntry entries[] = {{"/index.html", junk, sizeof junk}};
  EXPECT_FALSE(shell::serve_asset(shell::AssetTable(entries), "/"));
}

TEST(EmbeddedAssets, HoldTheInterfaceDocumentUnderExactSortedKeys) {
  auto table = config::embedded_assets();
  ASSERT_FALSE(table.entries().empty());
  // Strictly less, so the keys are sorted and none occurs twice.
  for (std::size_t i = 1; i < table.entries().size(); ++i) EXPECT_LT(table.entries()[i - 1].key, table.entries()[i].key);
  auto doc = shell::serve_asset(table, "/");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->key, "/index.html");
  EXPECT_NE(text(doc->bytes).find("root"), std::string::npos);
  for (const auto& e : table.entries()) {
    auto served = shell::serve_asset(table, e.key);
    ASSERT_TRUE(served) << e.key;
    // Each key must lead to its own entry; a fallback to the document would show here as a
    // different key.
    EXPECT_EQ(served->key, e.key);
  }
}

TEST(AppContext, HoldsTheMainWindowTheUpdaterAndTheGrantedCommands) {
  auto ctx = config::build_app_context();
  // Stops the test before element 0 is read from an empty list; the endpoints below are guarded in
  // the same way.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Morva");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(ctx.config.identifier, "net.morva.app");
  EXPECT_EQ(ctx.config.version, "0.5.0");
  EXPECT_EQ(ctx.package.crate_name, "morva-desktop");
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.config.updater.endpoints[0].ends_with("/downloads/latest.json"));
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx.capability.permissions.size(), 110u);
  EXPECT_EQ(ctx.default_window_icon.width, 32);
  // Four bytes for each of the 32 by 32 pixels, 4096 in all.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 32u * 32u * 4u);
}

}  // namespace
