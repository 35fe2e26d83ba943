/*
 * Gathers the small helpers shared by the command-line programs: option values, file sizes,
 * overflow-checked matrix sizes, the .npy suffix test, failure reporting with escaped text, and
 * process setup before main's work.
 */
#include "common/common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

// The check comes before the increment, so on the throw i still points at the option.
std::string next_value(int& i, int argc, char** argv, const std::string& option) {
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + option);
    ++i;
    return std::string(argv[i]);
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<std::uint64_t>(st.st_size);
}

// If n·n already overflows, bytes is left unset. For example, n = 2^32 fails at n·n for any
// elem_size.
bool square_matrix_bytes(std::uint64_t n, std::uint64_t elem_size, std::uint64_t& bytes) {
    std::uint64_t elements = 0;
    return !__builtin_mul_overflow(n, n, &elements) && !__builtin_mul_overflow(elements, elem_size, &bytes);
}

bool is_npy_path(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".npy") == 0;
}

int run_reporting_failure(int (*body)(int, char**), int argc, char** argv) {
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        // The flush comes first, so that output already written reaches the stream before the
        // FAILED line on standard error.
        std::fflush(stdout);
        std::fprintf(stderr, "FAILED %s\n", printable_text(e.what()).c_str());
        return 2;
    }
}

std::string printable_text(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void prepare_process() {
    // Going upward from 0 keeps every lower descriptor open before fd is opened.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Only EBADF marks fd as closed; any other failure of fcntl leaves it alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        // When open returns fd itself, it is already in place and nothing needs moving.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}
