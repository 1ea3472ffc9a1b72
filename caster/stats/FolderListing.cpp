#include "FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <queue>

std::vector<ListedFile> ListNewestFiles(const std::string& dir, std::size_t maxFiles,
                                        const std::function<bool(const std::string&)>& accept) {
    std::vector<ListedFile> out;
    if (maxFiles == 0) return out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    // A heap whose top is the oldest (least) name kept: a newer name replaces it once the heap
    // is full, so the heap always holds the newest files seen so far.
    auto newer = [](const ListedFile& a, const ListedFile& b) { return a.m_strName > b.m_strName; };
    std::priority_queue<ListedFile, std::vector<ListedFile>, decltype(newer)> kept(newer);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Names that cannot enter the list are not even looked at.
        if (kept.size() >= maxFiles && name <= kept.top().m_strName) continue;
        if (!accept(name)) continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        kept.push(ListedFile{std::move(name), int64_t(st.st_size), int64_t(st.st_mtime)});
        if (kept.size() > maxFiles) kept.pop();
    }
    closedir(d);
    out.reserve(kept.size());
    for (; !kept.empty(); kept.pop())
        out.push_back(kept.top());
    std::reverse(out.begin(), out.end());
    return out;
}
