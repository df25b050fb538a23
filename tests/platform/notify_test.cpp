// Desktop notifications through the freedesktop service on a private session bus: Debian's
// dunst receives what is sent (read back with dunstctl), and with no service the call fails
// quickly and says so. Run by with_dunst.sh, which sets KV_NOTIFY_SERVICE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/notify.h"

namespace kv::platform {
namespace {

std::string run(const char* command) {
    std::string out;
    FILE* p = popen(command, "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string service() {
    const char* s = std::getenv("KV_NOTIFY_SERVICE");
    return s ? s : "";
}

TEST(Notify, MarkupIsEscaped) {
    EXPECT_EQ(escapeNotificationMarkup("<b>Dust</b> & \"co\""),
              "&lt;b&gt;Dust&lt;/b&gt; &amp; \"co\"");
}

TEST(Notify, TheServiceShowsIt) {
    if (service() != "dunst") GTEST_SKIP() << "run by with_dunst.sh dunst";
    ASSERT_TRUE(notifyDesktop("A slot freed", "A slot freed on <i>Dust</i> \xff: joining it now."));
    // Shown notifications reach the history once closed.
    std::string history = run("dunstctl close-all && sleep 0.2 && dunstctl history");
    EXPECT_NE(history.find("A slot freed"), std::string::npos) << history;
    // The name reached the service as text, its markup escaped; bad bytes were replaced.
    EXPECT_NE(history.find("&lt;i&gt;Dust&lt;/i&gt;"), std::string::npos) << history;
}

TEST(Notify, NoServiceFailsQuicklyAndSaysSo) {
    if (service() != "none") GTEST_SKIP() << "run by with_dunst.sh none";
    auto t0 = std::chrono::steady_clock::now();
    Status st = notifyDesktop("A slot freed", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("notify: ")) << st.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace kv::platform
