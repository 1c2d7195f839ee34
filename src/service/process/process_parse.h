// Parsers of the /proc texts the process collector reads. Text in, values out:
// no I/O, no exceptions for bad input (only bad_alloc can escape).
#ifndef ASSETMAN_SERVICE_PROCESS_PARSE_H
#define ASSETMAN_SERVICE_PROCESS_PARSE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace amsvc {
namespace procfs {

// Per-process flag of kernel threads (include/linux/sched.h).
constexpr uint64_t kPfKthread = 0x00200000;

// The fields of /proc/<pid>/stat the collector uses.
struct Stat {
    std::string comm;  // between the first '(' and the LAST ')'; may hold any byte
    char state = '?';
    int64_t ppid = 0;
    uint64_t flags = 0;      // field 9
    uint64_t utime = 0;      // field 14, clock ticks
    uint64_t stime = 0;      // field 15, clock ticks
    uint64_t starttime = 0;  // field 22, clock ticks after boot
    // Where exec laid out the process's memory: fields 23 (vsize), 26 to 28
    // (code and stack) and 48 to 51 (arguments and environment). Zero when
    // absent (an older kernel, a short text) or hidden from the reader.
    uint64_t vsize = 0;
    uint64_t startcode = 0, endcode = 0, startstack = 0;
    uint64_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

// False when the text is too short or a needed field is not a number; `out`
// then holds whatever was parsed before the fault.
bool parse_stat(std::string_view text, Stat& out);

// Real uid from the "Uid:" line of /proc/<pid>/status.
bool parse_status_uid(std::string_view text, uint32_t& uid);

// "btime" of /proc/stat: boot time in seconds since the epoch.
bool parse_btime(std::string_view text, int64_t& btime);

// NUL-separated list (cmdline, environ) to one text: NULs between items become
// `sep`, trailing NULs are dropped. Other bytes pass unchanged.
std::string join_nul(std::string_view raw, char sep);

// What replaces the value of a secret in `env`.
constexpr std::string_view kRedacted = "<redacted>";

// True when an environment variable's name says its value is a secret
// (case-insensitive): it contains PASSWORD, PASSWD, PASSPHRASE, SECRET,
// TOKEN, CREDENTIAL, PRIVATE, APIKEY, API_KEY, ACCESS_KEY or COOKIE, or ends in
// _KEY, _PWD, _PASS or _PW. PWD and OLDPWD (directories) are not secrets.
bool secret_name(std::string_view name);

// /proc/<pid>/environ as one text: entries separated by '\n', trailing NULs
// dropped. Inside an entry a backslash becomes "\\" and a newline "\n", so
// no value can read as another entry. The value of a secret_name variable
// becomes kRedacted, and so does the password of a URL in any value
// ("scheme://user:password@host").
std::string format_environ(std::string_view raw);

// One distinct file-backed executable mapping of /proc/<pid>/maps.
struct Mapping {
    std::string path;  // as the kernel prints it, " (deleted)" included
    bool deleted = false;
    uint64_t start = 0, end = 0;  // first range that maps the file
    uint64_t dev_major = 0, dev_minor = 0, inode = 0;
};

// Executable ('x' in perms) mappings whose pathname is absolute, in order of
// first appearance, one per path. Malformed lines are skipped.
std::vector<Mapping> parse_maps(std::string_view text);

// The same list through the PROCMAP_QUERY ioctl on an open /proc/<pid>/maps
// (Linux 6.11+), which hands out only executable file-backed mappings instead
// of formatting every mapping as text. Returns 0, or a negative errno: -ENOTTY
// or -EINVAL where the kernel (or a fixture file) lacks it.
int query_maps(int maps_fd, std::vector<Mapping>& out);

// True (and the suffix removed from `path`) when it ends in " (deleted)".
bool strip_deleted(std::string& path);

// Clock ticks as "HH:MM:SS"; hours grow past two digits when they need to.
std::string format_cpu_time(uint64_t ticks, long ticks_per_second);

}  // namespace procfs
}  // namespace amsvc

#endif
