// Any browser path through the page and API renderers: never a crash, the page answers whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "caster/web/QueryApi.h"
#include "caster/web/WebPages.h"

// Uses the fuzz bytes as one browser path. RouteBrowserPath chooses a renderer, and that renderer
// runs once. Then StatusPage runs on the same bytes behind "Ntrip.html", whatever the route was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    // A lambda builds this once per process. It holds one account whose key is also the key part
    // of the source's mount key "M1@KEY00001", so the renderers see an account that matches a
    // source.
    static const std::map<std::string, AccountRecord> accounts = [] {
        std::map<std::string, AccountRecord> a;
        a["KEY00001"].m_strUser = "alice";
        a["KEY00001"].m_strKey = "KEY00001";
        return a;
    }();
    PageModel model;
    model.m_tNow = 1741962600;
    model.m_pAccounts = &accounts;
    PageSource source;
    source.m_strMountKey = "M1@KEY00001";
    source.m_arrClients.resize(2);
    model.m_arrSources = {source};
    // Whatever source name is passed, it gets three default-built PageStat entries.
    model.m_fnStatsOf = [](const std::string&) { return std::vector<PageStat>(3); };
    const std::vector<ApiStatEntry> stats(2);
    switch (RouteBrowserPath(path)) {
    case WebRoute::STATUS:
        (void)StatusPage(path, model);
        break;
    case WebRoute::VERIFY:
        (void)VerifyReply(path, "k", accounts, stats);
        break;
    case WebRoute::GETALL:
        (void)GetAllReply(path, "k", 10, model.m_tNow, stats);
        break;
    case WebRoute::LOGO:
        (void)LogoReply();
        break;
    case WebRoute::LOGIN:
        (void)LoginPage(path, true, true, path);
        break;
    }
    (void)StatusPage("Ntrip.html" + path, model);
    return 0;
}
