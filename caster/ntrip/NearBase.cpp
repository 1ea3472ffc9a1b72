/*
 * Reads the nearest-base settings, picks a rover's base with hysteresis, and reads a base's
 * position from source-table text; text that is not wholly one finite number counts as missing.
 */
#include "NearBase.h"

#include "caster/base/Profile.h"

#include <cmath>
#include <cstdlib>

namespace {

std::optional<double> Number(std::string_view f) {
    if (f.empty() || f.size() > 32) return std::nullopt;
    // Copied so strtod sees a terminated string; its end must reach the copy's end, so "12km" is
    // refused, as are inf and nan.
    const std::string text(f);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

NearSettings LoadNearSettings(const std::string& homeDir) {
    NearSettings s;
    CProfile ini;
    ini.Load(homeDir.empty() ? std::string("caster.ini") : homeDir + "/caster.ini");
    const std::string mount(Trimmed(ini.Get("NEAR", "MOUNT", s.m_strMount)));
    // A mount over 100 bytes or with blanks, control bytes, DEL, "@" or "/" keeps the default; an
    // empty one turns the mountpoint off.
    bool usable = mount.size() <= 100;
    for (char c : mount)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '@' || c == '/') usable = false;
    if (usable) s.m_strMount = mount;
    if (auto v = Number(Trimmed(ini.Get("NEAR", "MAXKM"))); v && *v > 0) s.m_dMaxKm = *v;
    if (auto v = Number(Trimmed(ini.Get("NEAR", "SWITCHKM"))); v && *v >= 0) s.m_dSwitchKm = *v;
    // Any number counts: "0.0" turns early replies off.
    if (auto v = Number(Trimmed(ini.Get("NEAR", "EARLYOK")))) s.m_bEarlyReply = *v != 0;
    return s;
}

NearChoice ChooseNearBase(const std::vector<NearCandidate>& candidates, const GgaFix& at,
                          const std::string& current, double maxKm, double switchKm) {
    NearChoice best;
    double bestKm = 0;
    for (const NearCandidate& c : candidates) {
        const double km = GreatCircleKm(at.m_dLat, at.m_dLon, c.m_dLat, c.m_dLon);
        if (c.m_strKey == current) best.m_dCurrentKm = km;
        if (km <= maxKm && (best.m_strKey.empty() || km < bestKm)) {
            best.m_strKey = c.m_strKey;
            bestKm = km;
        }
    }
    best.m_dKm = bestKm;
    // Hysteresis: the current base stays unless the other is nearer by more than switchKm.
    if (best.m_dCurrentKm >= 0 && best.m_strKey != current &&
        (best.m_strKey.empty() || best.m_dCurrentKm - bestKm <= switchKm)) {
        best.m_strKey = current;
        best.m_dKm = best.m_dCurrentKm;
    }
    return best;
}

std::optional<GgaFix> StrPosition(std::string_view str) {
    if (str.starts_with("STR;")) str.remove_prefix(4);
    // Fields after "STR": mountpoint, identifier, format, details, carrier, system, network,
    // country, latitude, longitude.
    std::string fields[10];
    size_t pos = 0;
    for (int i = 0; i < 10; ++i) {
        // Fewer than ten fields.
        if (pos > str.size()) return std::nullopt;
        size_t semi = str.find(';', pos);
        if (semi == std::string_view::npos) semi = str.size();
        fields[i] = std::string(str.substr(pos, semi - pos));
        pos = semi + 1;
    }
    const auto lat = Number(fields[8]), lon = Number(fields[9]);
    if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 360.0) return std::nullopt;
    if (*lat == 0.0 && *lon == 0.0) return std::nullopt;
    GgaFix p;
    p.m_dLat = *lat;
    // Longitudes given as 0..360 become -180..180: 350 gives -10.
    p.m_dLon = *lon > 180.0 ? *lon - 360.0 : *lon;
    return p;
}
