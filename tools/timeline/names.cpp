// Names of the program's objects (names.h).
#include "names.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace timeline::names {

namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Phdr = ElfW(Phdr);
using Sym = ElfW(Sym);

#if __WORDSIZE == 64
// The structures above have the layout of this word size, so header() turns away an ELF file of
// the other class.
constexpr unsigned char elf_class = ELFCLASS64;
#else
constexpr unsigned char elf_class = ELFCLASS32;
#endif

// The whole file, copied a buffer at a time (an executable can be many megabytes).
std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which header() then rejects, so callers
    // need no error path of their own.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream image;
    image << f.rdbuf();
    return std::move(image).str();
}

// A table of `count` T at `offset` of the image, or null if it does not fit.
template <typename T>
const T* table_at(const std::string& image, std::uint64_t offset, std::uint64_t count)
{
    // The offset is tested first so that the subtraction cannot wrap, and dividing avoids an
    // overflow in count * sizeof(T). With 100 bytes, offset 40 and a T of 24 bytes, 60 / 24 lets
    // at most 2 through.
    if (offset > image.size() || count > (image.size() - offset) / sizeof(T))
        return nullptr;
    // The pointer leads into the image's own bytes, so it is good only while the caller keeps that
    // string alive and unchanged.
    return reinterpret_cast<const T*>(image.data() + offset);
}

// Null for a file that is too short, lacks the ELF magic or has the other word size. The result
// points into `image`.
const Ehdr* header(const std::string& image)
{
    const Ehdr* h = table_at<Ehdr>(image, 0, 1);
    if (!h || std::memcmp(h->e_ident, ELFMAG, SELFMAG) != 0 || h->e_ident[EI_CLASS] != elf_class)
        return nullptr;
    return h;
}

std::string readable(const char* mangled)
{
    std::string name = mangled;
    // Only names with the C++ mangling prefix are demangled; a C name, or one the demangler
    // refuses, stays as it is.
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        // __cxa_demangle returns a buffer from malloc, hence free as the deleter.
        std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                       &std::free);
        if (status == 0 && d)
            name = d.get();
    }
    const std::string anonymous = "(anonymous namespace)::";
    // Repeats until none is left, since such namespaces can nest: "(anonymous
    // namespace)::A::(anonymous namespace)::m" becomes "A::m".
    for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;)
        name.erase(at, anonymous.size());
    return name;
}

// The defined symbols of one type (STT_OBJECT, STT_FUNC) of an ELF file's .symtab and .dynsym,
// sorted by address, one per address.
std::vector<Symbol> symbols_of(const std::string& path, unsigned char type, bool demangle = true)
{
    const std::string image = read_file(path);
    std::vector<Symbol> out;
    const Ehdr* h = header(image);
    if (!h)
        return out;
    const Shdr* sections = table_at<Shdr>(image, h->e_shoff, h->e_shnum);
    if (!sections)
        return out;
    for (unsigned i = 0; i < h->e_shnum; ++i) {
        const Shdr& s = sections[i];
        // sh_link is the index of the symbol table's string table, so it must be in range before
        // it is used on `sections` below.
        if ((s.sh_type != SHT_SYMTAB && s.sh_type != SHT_DYNSYM) || s.sh_link >= h->e_shnum)
            continue;
        const Sym* syms = table_at<Sym>(image, s.sh_offset, s.sh_size / sizeof(Sym));
        const Shdr& strings = sections[s.sh_link];
        const char* names = table_at<char>(image, strings.sh_offset, strings.sh_size);
        // The final zero byte, with the st_name test below, ensures that a name beginning inside
        // the string table also ends there.
        if (!syms || !names || strings.sh_size == 0 || names[strings.sh_size - 1] != '\0')
            continue;
        for (std::size_t k = 0; k < s.sh_size / sizeof(Sym); ++k) {
            const Sym& sym = syms[k];
            // An undefined symbol lives in some other file, and one of size 0 holds no address
            // that symbol_at() could match.
            if (ELF64_ST_TYPE(sym.st_info) != type || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
                sym.st_name >= strings.sh_size)
                continue;
            out.push_back({sym.st_value, sym.st_size, demangle ? readable(names + sym.st_name) : names + sym.st_name});
        }
    }
    // The order serves twice: std::unique drops only neighbouring duplicates, and symbol_at()
    // searches by halves.
    std::sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    // .symtab and .dynsym may both hold a symbol: keep one.
    out.erase(std::unique(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.address == b.address; }),
              out.end());
    return out;
}

// The symbol whose bytes hold `linked` (an address as linked), or null.
const Symbol* symbol_at(const std::vector<Symbol>& symbols, std::uint64_t linked)
{
    // Finds the first symbol that starts beyond `linked`; the one before it is the only candidate.
    // With symbols at 0x1000 (size 40) and 0x1040, 0x1030 leads to the first, but 48 is not below
    // 40, so the answer is null.
    auto after = std::upper_bound(symbols.begin(), symbols.end(), linked,
                                  [](std::uint64_t a, const Symbol& s) { return a < s.address; });
    if (after == symbols.begin())
        return nullptr;
    const Symbol& s = *std::prev(after);
    return linked - s.address < s.size ? &s : nullptr;
}

// A function's name without its parameters: "display" of "display(void*)".
std::string without_parameters(std::string name)
{
    if (name.empty() || name.back() != ')')
        return name;
    int depth = 0;
    // Goes backwards to the parenthesis that matches the last one, so that parentheses within the
    // parameters do not mislead it: "run(void (*)(int))" gives "run".
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')')
            ++depth;
        else if (name[i] == '(' && --depth == 0)
            return name.substr(0, i);
    }
    return name;
}

}  // namespace

std::vector<Symbol> data_symbols(const std::string& path)
{
    return symbols_of(path, STT_OBJECT);
}

// Demangles every name at once, parameters included; read_symbols() calls symbols_of() itself to
// put that work off.
std::vector<Symbol> function_symbols(const std::string& path)
{
    return symbols_of(path, STT_FUNC);
}

// The bias is what must be subtracted from an address in the running process to get the address as
// linked. On false, `bias` is left untouched.
bool load_bias(pid_t pid, const std::string& path, std::uint64_t& bias)
{
    const std::string image = read_file(path);
    const Ehdr* h = header(image);
    if (!h)
        return false;
    if (h->e_type == ET_EXEC) {  // linked where it runs
        bias = 0;
        return true;
    }
    // A position-independent executable: its first loaded segment (file offset 0) lies at
    // the load address plus that segment's linked address, page-aligned.
    const Phdr* segments = table_at<Phdr>(image, h->e_phoff, h->e_phnum);
    if (!segments)
        return false;
    // Stays at this value if the file has no loadable segment, which is tested after the loop.
    std::uint64_t first = UINT64_MAX;
    for (unsigned i = 0; i < h->e_phnum; ++i)
        if (segments[i].p_type == PT_LOAD)
            first = std::min<std::uint64_t>(first, segments[i].p_vaddr & ~(static_cast<std::uint64_t>(getpagesize()) - 1));
    if (first == UINT64_MAX)
        return false;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // start-end perms offset dev inode path
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, file;
        fields >> range >> perms >> offset >> dev >> inode;
        // Takes the rest of the line after the padding, so a path with spaces in it stays whole.
        std::getline(fields >> std::ws, file);
        if (file != path || std::strtoull(offset.c_str(), nullptr, 16) != 0)
            continue;
        // strtoull stops at the dash, so only the start of the range is read:
        // "555555554000-555555558000" with `first` 0 gives a bias of 0x555555554000.
        bias = std::strtoull(range.c_str(), nullptr, 16) - first;
        return true;
    }
    return false;
}

// The path of the file mapped at the address, or "" if no mapping holds it or the mapping has no
// file, as with the heap or a stack.
std::string file_at(pid_t pid, std::uint64_t address)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line, before;
    std::uint64_t before_end = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, file;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, file);
        const std::size_t dash = range.find('-');
        const std::uint64_t start = std::strtoull(range.c_str(), nullptr, 16);
        const std::uint64_t end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
        // Only a nameless mapping that begins exactly where the previous one ended takes over its
        // file, which is why `before` and `before_end` are updated on each pass.
        if (file.empty() && start == before_end)
            file = before;  // the zeroed rest of the file's data
        // The end of a range is exclusive. Names such as [heap] and [stack] do not begin with a
        // slash and are no files.
        if (address >= start && address < end)
            return file.empty() || file[0] != '/' ? "" : file;
        before = file;
        before_end = end;
    }
    return "";
}

const char* kind_word(Object kind)
{
    switch (kind) {
    case Object::mutex: return "mutex";
    case Object::rwlock: return "rwlock";
    case Object::cond: return "cond";
    case Object::barrier: return "barrier";
    case Object::sem: return "sem";
    case Object::once: return "once";
    case Object::none: break;
    }
    return "object";
}

bool ObjectNames::load(pid_t pid)
{
    char exe[PATH_MAX];
    // readlink does not terminate the string, so the path is built from the length it returns.
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    std::uint64_t bias = 0;
    if (n <= 0) {
        // A failed load also drops the previous program's tables; name() then falls back on
        // numbered names.
        load({}, 0);
        return false;
    }
    const std::string path(exe, static_cast<std::size_t>(n));
    if (!load_bias(pid, path, bias)) {
        load({}, 0);
        return false;
    }
    // The symbols are read when a name is first asked for: most programs a run starts (a
    // shell, sleep) ask for none, and a large executable's symbols take long to read.
    load({}, bias);
    // Set only after the call above, which clears both program_ and unread_.
    program_ = path;
    unread_ = true;
    return true;
}

bool ObjectNames::in_library(pid_t pid, std::uint64_t address)
{
    if (program_.empty())
        return false;
    // The answer is kept for each address until the next load, so the process's maps are read just
    // once for it.
    auto [it, added] = library_.try_emplace(address, false);
    if (added) {
        const std::string file = file_at(pid, address);
        // An address that belongs to no file, on the heap for instance, does not count as a
        // library's.
        it->second = !file.empty() && file != program_;
    }
    return it->second;
}

void ObjectNames::read_symbols()
{
    if (!unread_)
        return;
    // Cleared before reading, so a file that yields no symbols is not read again at each request.
    unread_ = false;
    symbols_ = data_symbols(program_);
    functions_ = symbols_of(program_, STT_FUNC, false);  // each demangled when it is asked for
}

// The symbols must be sorted by address, as symbol_at() expects. Names already given are
// forgotten, since the same address may be another object in the new program, and numbering starts
// again at 1.
void ObjectNames::load(std::vector<Symbol> symbols, std::uint64_t bias, std::vector<Symbol> functions)
{
    unread_ = false;
    symbols_ = std::move(symbols);
    functions_ = std::move(functions);
    bias_ = bias;
    program_.clear();
    library_.clear();
    given_.clear();
    global_.clear();
    numbered_.clear();
}

namespace {

// The size of one object of the kind, for naming an element of an array of them.
std::uint64_t size_of(Object kind)
{
    switch (kind) {
    case Object::mutex: return sizeof(pthread_mutex_t);
    case Object::rwlock: return sizeof(pthread_rwlock_t);
    case Object::cond: return sizeof(pthread_cond_t);
    case Object::barrier: return sizeof(pthread_barrier_t);
    case Object::sem: return sizeof(sem_t);
    case Object::once: return sizeof(pthread_once_t);
    case Object::none: break;
    }
    // name() tests for this 0 before it divides by the size.
    return 0;
}

}  // namespace

std::string ObjectNames::name(Object kind, std::uint64_t address)
{
    // An object keeps the name of its first request, so its number stays the same and `kind`
    // matters only then.
    auto known = given_.find(address);
    if (known != given_.end())
        return known->second;
    read_symbols();
    std::string name;
    const std::uint64_t linked = address - bias_;
    if (const Symbol* s = symbol_at(symbols_, linked)) {
        const std::uint64_t offset = linked - s->address;
        const std::uint64_t size = size_of(kind);
        // With a mutex of 40 bytes: a 40-byte symbol "a" gives "a"; a 120-byte "forks" at offset
        // 80 gives "forks[2]"; a 48-byte struct "s" at offset 8 gives "s+8".
        if (offset == 0 && s->size <= size)
            name = s->name;
        else if (size && s->size % size == 0 && offset % size == 0)
            name = s->name + "[" + std::to_string(offset / size) + "]";
        else
            name = s->name + "+" + std::to_string(offset);
    }
    // Recorded before the fallback below fills in a name, after which the two cases could not be
    // told apart.
    global_[address] = !name.empty();
    if (name.empty())
        name = std::string(kind_word(kind)) + " " + std::to_string(++numbered_[kind]);
    given_[address] = name;
    return name;
}

// Any address within the function will do, not just its first; "" if no symbol holds it.
// "_Z7displayPv" is demangled to "display(void*)" and cut to "display".
std::string ObjectNames::function(std::uint64_t address)
{
    read_symbols();
    const Symbol* s = symbol_at(functions_, address - bias_);
    return s ? without_parameters(readable(s->name.c_str())) : "";
}

// False also for an address that name() has not been asked about since the last load, so name()
// has to come first.
bool ObjectNames::is_global(std::uint64_t address) const
{
    auto it = global_.find(address);
    return it != global_.end() && it->second;
}

}  // namespace timeline::names
