// The pure helpers that serve the embedded page: the image origin that goes into the
// document's Content-Security-Policy, the content types and the embedded file table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "assets.h"
#include "rendering.h"

namespace gui = kv::platform::gui;

TEST(ImageOrigin, TakesSchemeHostAndPortOnly) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://api.example.org", "https://api.example.org"},
        {"https://API.Example.org/v1/", "https://api.example.org"},
        {"http://127.0.0.1:9780", "http://127.0.0.1:9780"},
        {"HTTP://127.0.0.1:9780/api?x=1#y", "http://127.0.0.1:9780"},
        {"http://[::1]:9780/api", "http://[::1]:9780"},
        {"http://[::1]", "http://[::1]"},
        // Nothing that could end the attribute or add a source to the policy gets through.
        {"http://a.example\" onload=\"x", ""},
        {"http://a.example;script-src *", ""},
        {"http://a b.example", ""},
        {"http://user:secret@a.example", ""},
        {"http://a.example:80x", ""},
        {"http://a.example:123456", ""},
        {"http://[::1:9780", ""},
        {"http://[::1]x", ""},
        {"ftp://a.example", ""},
        {"javascript:alert(1)", ""},
        {"a.example:9780", ""},
        {"", ""},
        {"http://", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::originOf(c.url), c.origin) << c.url;
}

TEST(ImageOrigin, ReplacesEveryToken) {
    EXPECT_EQ(gui::withImageOrigin("img-src 'self' %KV_IMG_ORIGIN%; x %KV_IMG_ORIGIN%",
                                   "http://127.0.0.1:1"),
              "img-src 'self' http://127.0.0.1:1; x http://127.0.0.1:1");
    EXPECT_EQ(gui::withImageOrigin("img-src 'self' %KV_IMG_ORIGIN%;", ""), "img-src 'self' ;");
    EXPECT_EQ(gui::withImageOrigin("no token %KV_IMG_ORIGIN", "x"), "no token %KV_IMG_ORIGIN");
}

TEST(Assets, ContentTypes) {
    EXPECT_EQ(gui::mimeType("index.html"), "text/html");
    EXPECT_EQ(gui::mimeType("main.js"), "text/javascript");
    EXPECT_EQ(gui::mimeType("style.css"), "text/css");
    EXPECT_EQ(gui::mimeType("img/logo.webp"), "image/webp");
    EXPECT_EQ(gui::mimeType("vendor/fontawesome/webfonts/fa-solid-900.woff2"), "font/woff2");
    EXPECT_EQ(gui::mimeType("vendor/fontawesome/webfonts/fa-solid-900.TTF"), "font/ttf");
    EXPECT_EQ(gui::mimeType("img/flag.svg"), "image/svg+xml");
    EXPECT_EQ(gui::mimeType("data.json"), "application/json");
    EXPECT_EQ(gui::mimeType("vendor.d/README"), "application/octet-stream");
}

TEST(Assets, PageAndRuntimeAreEmbedded) {
    const gui::Asset* runtime = gui::findAsset("runtime.js");
    ASSERT_NE(runtime, nullptr);
    std::string text(reinterpret_cast<const char*>(runtime->data), runtime->size);
    EXPECT_NE(text.find("window.korvane"), std::string::npos);
    EXPECT_EQ(runtime->data[runtime->size], 0);  // text assets double as C strings

    const gui::Asset* index = gui::findAsset("index.html");
    ASSERT_NE(index, nullptr);
    std::string doc(reinterpret_cast<const char*>(index->data), index->size);
    EXPECT_NE(doc.find("%KV_IMG_ORIGIN%"), std::string::npos);
    EXPECT_NE(doc.find("runtime.js"), std::string::npos);
    EXPECT_EQ(gui::findAsset("/index.html"), nullptr);
    EXPECT_EQ(gui::findAsset("../index.html"), nullptr);
    EXPECT_EQ(gui::findAsset(""), nullptr);
}

// Painting without GPU compositing is chosen when no render node can be opened, unless the
// user has set one of WebKit's own compositing variables.
TEST(Rendering, CompositesOnlyWithAUsableRenderNode) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("kv-dri-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path withNode = root / "with-node", cardOnly = root / "card-only";
    fs::create_directories(withNode);
    fs::create_directories(cardOnly);
    std::ofstream(withNode / "card0").put('x');
    std::ofstream(withNode / "renderD128").put('x');
    std::ofstream(cardOnly / "card0").put('x');

    ::unsetenv("WEBKIT_FORCE_COMPOSITING_MODE");
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    EXPECT_TRUE(gui::hasUsableRenderNode(withNode));
    EXPECT_FALSE(gui::hasUsableRenderNode(cardOnly));
    EXPECT_FALSE(gui::hasUsableRenderNode(root / "missing"));
    EXPECT_FALSE(gui::preferPaintingWithoutCompositing(withNode));
    EXPECT_TRUE(gui::preferPaintingWithoutCompositing(cardOnly));
    EXPECT_TRUE(gui::preferPaintingWithoutCompositing(root / "missing"));

    for (const char* variable :
         {"WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        ::setenv(variable, "1", 1);
        EXPECT_FALSE(gui::preferPaintingWithoutCompositing(cardOnly)) << variable;
        ::unsetenv(variable);
    }
    fs::remove_all(root);
}
