// Number parsing with the C runtime's rules, as the caster's text files (totalpas.txt, the count
// files, caster.ini) have always been read: leading white space, an optional sign, then digits
// up to the first other character; no digits give 0. Out-of-range values are clamped to the
// type's limits instead of being undefined. Pure functions, safe on any input and any thread.
#ifndef CORVANE_CASTER_BASE_CRTNUMBER_H
#define CORVANE_CASTER_BASE_CRTNUMBER_H

#include <cstdint>
#include <string_view>

// Signed 32-bit decimal (the atoi rule).
int32_t CrtToInt32(std::string_view text);
// Signed 64-bit decimal (the _atoi64 rule).
int64_t CrtToInt64(std::string_view text);
// Unsigned 64-bit decimal (the strtoull rule: a leading minus wraps, as it does in C).
uint64_t CrtToUInt64(std::string_view text);
// Decimal real (the atof rule: leading white space, the longest prefix that is a number).
double CrtToDouble(std::string_view text);

#endif
