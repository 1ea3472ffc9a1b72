// The listing of a folder of time-named files (count files "yymmdd_HHMMSS.txt", daily log
// files): the files with the greatest names, which are the newest, greatest first.
//
// Memory is bounded by the number of files listed, not by the folder: a year of hourly count
// files is read in one pass that keeps only the newest maxFiles entries.
//
// Threads: any; the function keeps no state.
#ifndef CORVANE_CASTER_STATS_FOLDERLISTING_H
#define CORVANE_CASTER_STATS_FOLDERLISTING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ListedFile {
    std::string m_strName;
    int64_t m_nSize = 0;
    int64_t m_nMtime = 0; // seconds since 1970
};

// The regular files directly in dir (links are not followed and not listed) whose names accept
// takes, at most maxFiles of them: those with the greatest names, in descending byte order of
// the name. A folder that cannot be read gives an empty list.
std::vector<ListedFile> ListNewestFiles(const std::string& dir, std::size_t maxFiles,
                                        const std::function<bool(const std::string&)>& accept);

#endif
