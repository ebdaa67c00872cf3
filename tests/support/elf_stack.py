"""Marks a copy of a 64-bit little-endian ELF library as asking for an
executable stack (PF_X on its PT_GNU_STACK program header), as card middleware
linked with -z execstack does. The tests use it on the virtual reader."""
import shutil
import struct

PT_GNU_STACK = 0x6474E551
PF_X = 1


def copy_with_executable_stack(source, target):
    shutil.copy2(source, target)
    with open(target, "r+b") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            raise ValueError("%s is not a 64-bit little-endian ELF file" % source)
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            p_type, p_flags = struct.unpack("<II", f.read(8))
            if p_type == PT_GNU_STACK:
                f.seek(phoff + i * phentsize + 4)
                f.write(struct.pack("<I", p_flags | PF_X))
                return
    raise ValueError("%s has no PT_GNU_STACK header" % source)
