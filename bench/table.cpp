/*
 * Gathers facts about the machine from /proc, uname, sysconf and statfs into a Markdown list, and
 * renders the result rows as a Markdown table followed by their notes. The file and statfs lookups
 * yield "unknown" instead of failing, and every table cell is escaped so a value cannot break the
 * columns.
 */
#include "table.h"

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// Returns the text after the colon and leading blanks of the first line that starts with key; a
// matching line with nothing after the colon gives an empty string.
std::string first_value(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 only tests whether the line starts with key.
        if (line.rfind(key, 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto v = line.substr(colon + 1);
        const auto start = v.find_first_not_of(" \t");
        return start == std::string::npos ? "" : v.substr(start);
    }
    return "unknown";
}

std::string filesystem_kind(std::filesystem::path p) {
    // The state directory may not exist yet: ask its nearest existing ancestor.
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
    struct statfs s {};
    if (::statfs(p.c_str(), &s) != 0) return "unknown";
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0x01021994UL: return "tmpfs";
        case 0xEF53UL: return "ext4";
        case 0x58465342UL: return "xfs";
        case 0x9123683EUL: return "btrfs";
        case 0x794C7630UL: return "overlayfs";
        default: {
            std::ostringstream o;
            // A file system type missing from the list is shown by its number in hex.
            o << "type 0x" << std::hex << static_cast<unsigned long>(s.f_type);
            return o.str();
        }
    }
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// A cell may not hold a bar or a line break.
std::string cell(const std::string& s) {
    std::string out;
    for (char c : s) {
        // A bar becomes \| so Markdown keeps it inside the cell; a line break becomes a space.
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

}  // namespace

std::string verdict_text(bool met) { return met ? "met" : "**missed**"; }

std::string machine_description(const std::filesystem::path& home) {
    utsname u{};
    ::uname(&u);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::ostringstream o;
    o << "- CPU: " << first_value("/proc/cpuinfo", "model name") << ", " << cores << " logical cores\n"
      << "- Memory: " << first_value("/proc/meminfo", "MemTotal") << "\n"
      << "- Kernel: " << u.sysname << " " << u.release << " (" << u.machine << ")\n"
      << "- State directory on: " << filesystem_kind(home) << "\n"
      << "- Load average when the run began (other work on the machine): " << load_average() << "\n";
    return o.str();
}

// Notes follow the table, with one blank line before the first note only; items and notes there
// are written unescaped, as list text.
std::string render_table(const std::vector<Row>& rows) {
    std::ostringstream o;
    o << "| # | Measured | Median | p99 | Median ratio | p99 ratio | Goal | Goal met |\n"
      << "|---|---|---:|---:|---:|---:|---|---|\n";
    for (const auto& r : rows) {
        o << "| " << cell(r.item) << " | " << cell(r.what) << " | " << cell(r.median) << " | " << cell(r.p99)
          << " | " << cell(r.median_ratio) << " | " << cell(r.p99_ratio) << " | " << cell(r.goal) << " | "
          << cell(r.verdict) << " |\n";
    }
    bool first = true;
    for (const auto& r : rows) {
        if (r.note.empty()) continue;
        o << (first ? "\n" : "") << "- " << r.item << ": " << r.note << "\n";
        first = false;
    }
    return o.str();
}

}  // namespace bench
