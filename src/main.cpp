#include <cstdio>
#include <exception>

#include "config/config.h"
#include "core/crashlog.h"

int main() {
    try {
        auto cfg = kv::config::Load();
        std::printf("api base: %s\nhub: %s\n", cfg.apiBase.c_str(),
                    cfg.hubURL.empty() ? "(none)" : cfg.hubURL.c_str());
        return 0;
    } catch (const std::exception& e) {
        kv::showFatalError(kv::crashGuardText(e.what()));
        return 1;
    }
}
