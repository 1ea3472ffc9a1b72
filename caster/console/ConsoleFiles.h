// The operator console's page files (HTML, CSS, JavaScript of caster/console/page and the
// program's readme), carried inside the program: the build turns them into bytes of a generated
// source, so the console needs no files beside the program and no build step for the page.
#ifndef CORVANE_CASTER_CONSOLE_CONSOLEFILES_H
#define CORVANE_CASTER_CONSOLE_CONSOLEFILES_H

#include <cstddef>

namespace console_files {

struct EmbeddedFile {
    const char* m_szName; // relative name, e.g. "index.html"
    const char* m_pData;
    size_t m_nSize;
};

// The file of that name, or null.
const EmbeddedFile* Find(const char* name);

} // namespace console_files

#endif
