// Names of the traced program's locks, condition variables, barriers, semaphores and once
// controls, for timeline --threads: a global of the program by its variable's name, read
// from the executable's symbol table (.symtab, or .dynsym when stripped) and placed where
// the process loaded it (/proc/PID/maps); any other object by a short name in order of
// first use, one count per kind: "mutex 1", "mutex 2", "cond 1". And the program's functions
// by name, from the same tables: the start routine a thread was made with.
#pragma once

#include "report.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace timeline::names {

struct Symbol {
    std::uint64_t address = 0;  // as linked (st_value)
    std::uint64_t size = 0;
    std::string name;           // demangled, without "(anonymous namespace)::"
};

// The data objects of an ELF file (STT_OBJECT of .symtab and .dynsym), sorted by address;
// empty if the file cannot be read as ELF of this machine's class.
std::vector<Symbol> data_symbols(const std::string& path);

// The functions of an ELF file (STT_FUNC of .symtab and .dynsym), sorted by address; empty as
// for data_symbols.
std::vector<Symbol> function_symbols(const std::string& path);

// How far from its linked addresses process `pid` loaded the executable `path`: 0 for a
// program linked at fixed addresses, the load address for a position-independent one.
// False if its mappings cannot be read.
bool load_bias(pid_t pid, const std::string& path, std::uint64_t& bias);

// The file whose image holds `address` in process `pid`: the mapping of a file it lies in, or
// the zeroed memory right after one (a library's .bss); empty for memory of no file (heap,
// stacks, other anonymous memory) or when the mappings cannot be read.
std::string file_at(pid_t pid, std::uint64_t address);

// A name as it is shown: what the kind is called ("mutex", "rwlock", "cond", "barrier",
// "sem", "once").
const char* kind_word(Object kind);

class ObjectNames {
public:
    // The globals and functions of the program process `pid` runs now (after its exec):
    // false if its executable or mappings cannot be read; every object is then numbered.
    bool load(pid_t pid);
    void load(std::vector<Symbol> symbols, std::uint64_t bias, std::vector<Symbol> functions = {});

    // The object's name: the global's ("ledger", "locks[2]", "queue+64"), or its kind and
    // number, given on first use and kept.
    std::string name(Object kind, std::uint64_t address);
    // The name of the program's function whose code holds `address`, without its parameters
    // ("display", "worker::run"); empty for an address in no function of the executable (a
    // shared library's, or a function without a symbol).
    std::string function(std::uint64_t address);
    // Whether the name is a global's (else the address belongs in the tooltip).
    bool is_global(std::uint64_t address) const;
    // Whether the object lies in a shared library's own data (libgcc's unwinder, glibc): the
    // runtime's, not the program's. Looked up once per object in process `pid`'s mappings.
    bool in_library(pid_t pid, std::uint64_t address);

private:
    std::string program_;  // the executable's path, once load(pid) has read it
    std::map<std::uint64_t, bool> library_;
    std::vector<Symbol> symbols_;
    std::vector<Symbol> functions_;  // their names as linked: demangled when asked for
    bool unread_ = false;            // load(pid) has found program_, its symbols not yet read
    void read_symbols();
    std::uint64_t bias_ = 0;
    std::map<std::uint64_t, std::string> given_;
    std::map<std::uint64_t, bool> global_;
    std::map<Object, int> numbered_;
};

}  // namespace timeline::names
