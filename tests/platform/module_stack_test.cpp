/*
 * Checks module_file_stack, which reads a library file and reports whether it asks for an
 * executable stack, cannot be read, or asks for none. Each case reads one of two fixtures as
 * 64-bit ELF, damages it with its edit function, writes it to the work folder under the case name
 * and compares the verdict. Damaged, foreign or non-ELF files must come back as unreadable, never
 * as one of the two stack requests.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

typedef std::vector<char> bytes;

bytes read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Valid only while the vector is unchanged and at least a header long; the test asserts that size
// before any edit runs.
Elf64_Ehdr *header_of(bytes &file)
{
    return reinterpret_cast<Elf64_Ehdr *>(file.data());
}

// The PT_GNU_STACK program header of a fixture; the test fails without one.
Elf64_Phdr *stack_header(bytes &file)
{
    Elf64_Ehdr *header = header_of(file);
    for (unsigned i = 0; i < header->e_phnum; i++) {
        // Entry i lies at e_phoff plus i entry sizes; an Elf64_Phdr is 56 bytes, so the third (i =
        // 2) starts at e_phoff + 112.
        Elf64_Phdr *program =
            reinterpret_cast<Elf64_Phdr *>(file.data() + header->e_phoff + i * sizeof *program);
        if (program->p_type == PT_GNU_STACK)
            return program;
    }
    ADD_FAILURE() << "the fixture has no PT_GNU_STACK header";
    return nullptr;
}

// The edit for the fixtures used as they are.
void keep(bytes &) {}

void drop_stack_header(bytes &file)
{
    // PT_NULL makes the entry one that is skipped, so the file reads as if the linker had written
    // no stack header.
    if (Elf64_Phdr *program = stack_header(file))
        program->p_type = PT_NULL;
}

// Cut in the middle of the program headers, before PT_GNU_STACK.
void cut_in_program_headers(bytes &file)
{
    Elf64_Phdr *program = stack_header(file);
    // Keeps only the first 8 bytes of the stack entry, so the entry the reader needs runs past the
    // end of the file.
    if (program != nullptr)
        file.resize(static_cast<size_t>(reinterpret_cast<char *>(program) - file.data()) + 8);
}

void make_32_bit(bytes &file)
{
    file[EI_CLASS] = ELFCLASS32;
}

void other_byte_order(bytes &file)
{
    file[EI_DATA] = ELFDATA2MSB;
}

// An offset near the end of the file offsets must not wrap around to the start.
void program_headers_past_the_end(bytes &file)
{
    // Adding even one 56-byte entry to this offset passes UINT64_MAX.
    header_of(file)->e_phoff = UINT64_MAX - 16;
}

void not_elf(bytes &file)
{
    const char text[] = "INPUT(libvavpkcs11.so.1)\n";
    file.assign(text, text + sizeof text - 1);
}

void empty(bytes &file)
{
    file.clear();
}

// One row: the fixture to start from, how to damage it, and the verdict expected.
struct stack_case {
    const char *name;
    bool executable_fixture;
    void (*edit)(bytes &);
    module_stack expect;
};

const stack_case stack_cases[] = {
    {"plain", false, keep, MODULE_STACK_NOT_EXECUTABLE},
    {"execstack", true, keep, MODULE_STACK_EXECUTABLE},
    // The loader's default where the linker wrote no stack header.
    {"no_stack_header", false, drop_stack_header, MODULE_STACK_EXECUTABLE},
    {"cut_in_program_headers", false, cut_in_program_headers, MODULE_STACK_UNREADABLE},
    {"class_32", false, make_32_bit, MODULE_STACK_UNREADABLE},
    {"big_endian", true, other_byte_order, MODULE_STACK_UNREADABLE},
    {"program_headers_past_the_end", true, program_headers_past_the_end, MODULE_STACK_UNREADABLE},
    {"linker_script", false, not_elf, MODULE_STACK_UNREADABLE},
    {"empty", false, empty, MODULE_STACK_UNREADABLE},
};

TEST(module_file_stack, reads_the_stack_request_of_library_files)
{
    // The result is not checked, so a folder left by an earlier run is reused.
    mkdir(VAV_STACK_WORK, 0755);
    for (const stack_case &c : stack_cases) {
        SCOPED_TRACE(c.name);
        bytes file = read_file(c.executable_fixture ? VAV_STACK_EXEC : VAV_STACK_PLAIN);
        // Every edit but the last two writes into the ELF header, so a shorter fixture would make
        // them write out of bounds.
        ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
        c.edit(file);
        std::string path = std::string(VAV_STACK_WORK) + "/" + c.name + ".so";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(file.data(), static_cast<std::streamsize>(file.size()));
        }
        EXPECT_EQ(module_file_stack(path.c_str()), c.expect);
    }
    // A missing path and a directory give the same verdict as a damaged file.
    EXPECT_EQ(module_file_stack(VAV_STACK_WORK "/missing.so"), MODULE_STACK_UNREADABLE);
    EXPECT_EQ(module_file_stack(VAV_STACK_WORK), MODULE_STACK_UNREADABLE);
}

} // namespace
