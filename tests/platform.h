// The few things the tests need that Linux and Windows spell differently: the
// environment, temporary folders, large sparse files, what goes to stderr, a
// buffer that ends at an inaccessible page, and the names a shared library
// exports.
#ifndef MURMURO_TESTS_PLATFORM_H
#define MURMURO_TESTS_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace platform {

inline void set_env(const char *name, const char *value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void unset_env(const char *name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

// A new, empty folder for one test, written with '/' on every platform so that
// paths quoted in messages need no escaping.
inline std::string make_temp_dir(const char *stem) {
#ifdef _WIN32
    char tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof tmp, tmp);
    std::string templ = std::string(tmp, n > 0 && n <= MAX_PATH ? n : 0) + stem + "-XXXXXX";
    for (char &c : templ) c = c == '\\' ? '/' : c;
    if (_mktemp_s(templ.data(), templ.size() + 1) != 0 || _mkdir(templ.c_str()) != 0) return "";
    return templ;
#else
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    return mkdtemp(templ.data()) ? templ : "";
#endif
}

// Creates `path` as a file of `size` bytes that begins with `head`, the rest a
// hole the file system keeps sparse: files past 4 GiB cost no disk. (MinGW's
// off_t and ftruncate stop at 2 GiB, and _chsize_s writes the zeros out.)
inline bool make_sparse_file(const std::string &path, uint64_t size, const std::vector<unsigned char> &head = {}) {
    if (head.size() > size) return false;
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = head.empty() || (WriteFile(h, head.data(), static_cast<DWORD>(head.size()), &written, nullptr) &&
                               written == head.size());
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    ok = ok && SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    return CloseHandle(h) && ok;
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = head.empty() || write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    ok = ok && ftruncate(fd, static_cast<off_t>(size)) == 0;
    return close(fd) == 0 && ok;
#endif
}

// What body writes to stderr, through the stream or its descriptor.
inline std::string stderr_of(const std::function<void()> &body) {
    std::FILE *capture = std::tmpfile();
    if (!capture) return "(no temporary file)";
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(capture);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
    std::fclose(capture);
    return text;
}

// Two pages, the second inaccessible: end() is the first byte that faults.
class GuardedPage {
public:
    GuardedPage() {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        void *map = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old = 0;
        if (map && VirtualProtect(static_cast<char *>(map) + page_, page_, PAGE_NOACCESS, &old)) base_ = static_cast<char *>(map);
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED && mprotect(static_cast<char *>(map) + page_, page_, PROT_NONE) == 0) base_ = static_cast<char *>(map);
#endif
    }
    ~GuardedPage() {
        if (!base_) return;
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * page_);
#endif
    }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    bool ok() const { return base_ != nullptr; }
    char *end() const { return base_ + page_; }

private:
    char *base_ = nullptr;
    std::size_t page_ = 0;
};

#ifdef _WIN32
// The named entries of a loaded module's export table, and the names of the
// DLLs its import table lists; an export without a name shows as "#<ordinal>".
struct PeTables {
    std::set<std::string> exports;
    std::set<std::string> imports;
};

inline PeTables pe_tables(HMODULE module) {
    PeTables t;
    const unsigned char *base = reinterpret_cast<const unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &ex = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (ex.VirtualAddress) {
        const auto *dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + ex.VirtualAddress);
        const auto *names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
        const auto *ordinals = reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
        std::vector<bool> named(dir->NumberOfFunctions);
        for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
            t.exports.insert(reinterpret_cast<const char *>(base + names[i]));
            if (ordinals[i] < named.size()) named[ordinals[i]] = true;
        }
        const auto *functions = reinterpret_cast<const DWORD *>(base + dir->AddressOfFunctions);
        for (DWORD i = 0; i < dir->NumberOfFunctions; ++i) {
            if (!named[i] && functions[i] != 0) t.exports.insert("#" + std::to_string(dir->Base + i));
        }
    }
    const IMAGE_DATA_DIRECTORY &im = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (im.VirtualAddress) {
        for (const auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + im.VirtualAddress); d->Name; ++d) {
            t.imports.insert(reinterpret_cast<const char *>(base + d->Name));
        }
    }
    return t;
}
#endif

// The names a shared library exports, read from its export table on Windows
// and with nm elsewhere; an empty set when they cannot be read.
inline std::set<std::string> exported_names(const char *library) {
    std::set<std::string> names;
#ifdef _WIN32
    if (HMODULE m = LoadLibraryA(library)) {
        names = pe_tables(m).exports;
        FreeLibrary(m);
    }
#else
    FILE *nm = popen(("nm -D --defined-only '" + std::string(library) + "'").c_str(), "r");
    if (!nm) return names;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        char type;
        char name[400];
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && std::strchr("TWDBRVui", type)) names.insert(name);
    }
    if (pclose(nm) != 0) names.clear();
#endif
    return names;
}

}  // namespace platform

#endif
