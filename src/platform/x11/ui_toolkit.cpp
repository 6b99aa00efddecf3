/*
 * Works out the toolkit of a plug-in interface from its files and declarations alone, without
 * loading the binary. The library names come from the ELF section table: the identification bytes
 * select the 32- or 64-bit layout, then the dynamic section and its string table are read. The
 * toolkit choice looks at the declared UI classes first and at those names second. A file that
 * cannot be read gives an empty list, so with no GTK or Qt class declared the answer is then plain
 * Xlib.
 */
#include "platform/x11/ui_toolkit.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/files/unique_descriptor.hpp"

namespace quillora {
namespace {

/// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, void* into, size_t size, uint64_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. A
        // result of 0 is the end of the file: a truncated file fails just as a read error does.
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

/// The dynamic section and its string table, found through the section headers (which stripped
/// shared libraries keep).
template <class Header, class Section, class Dynamic>
std::vector<std::string> neededIn(int fd) {
    constexpr uint64_t tableLimit = 16u << 20;  // no real dynamic section or string table is larger
    Header header{};
    // The table is read as an array of Section, so its entry size has to match the struct exactly.
    if (!readAt(fd, &header, sizeof header, 0) || header.e_shentsize != sizeof(Section) || header.e_shnum == 0)
        return {};
    std::vector<Section> sections(header.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Section), header.e_shoff)) return {};
    std::vector<std::string> needed;
    for (const Section& section : sections) {
        // For a dynamic section, sh_link is the index of its string table. It comes from the file,
        // hence the range check before it is used.
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
        const Section& strings = sections[section.sh_link];
        // Both sizes come from the file and set the allocations below, so they are held to 16 MiB
        // first.
        if (section.sh_size > tableLimit || strings.sh_size > tableLimit) return {};
        std::vector<Dynamic> entries(section.sh_size / sizeof(Dynamic));
        std::vector<char> text(strings.sh_size);
        if (!readAt(fd, entries.data(), entries.size() * sizeof(Dynamic), section.sh_offset) ||
            !readAt(fd, text.data(), text.size(), strings.sh_offset))
            return {};
        for (const Dynamic& entry : entries) {
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= text.size()) continue;
            const char* name = text.data() + entry.d_un.d_val;
            // The length stops at the end of the table even if the last name has no terminator: at
            // offset 90 of a 100-byte table, at most 10 characters are taken.
            needed.emplace_back(name, ::strnlen(name, text.size() - entry.d_un.d_val));
        }
        break;
    }
    return needed;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<std::string> neededLibraries(const std::string& path) {
    const UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {};
    unsigned char ident[EI_NIDENT] = {};
    if (!readAt(file.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
    // Headers are read straight into native structs with no byte swapping, so a file of the other
    // order would give wrong numbers.
    const unsigned char nativeOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != nativeOrder) return {};
    if (ident[EI_CLASS] == ELFCLASS64) return neededIn<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file.get());
    if (ident[EI_CLASS] == ELFCLASS32) return neededIn<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file.get());
    return {};
}

UiToolkit uiToolkit(const std::vector<std::string>& uiTypes, const std::vector<std::string>& needed) {
    constexpr const char* uiNamespace = "http://lv2plug.in/ns/extensions/ui#";
    // The first class that names a toolkit wins. One such as X11UI names neither and leaves the
    // decision to the libraries.
    for (const std::string& type : uiTypes) {
        if (!startsWith(type, uiNamespace)) continue;
        const std::string name = type.substr(std::strlen(uiNamespace));
        if (startsWith(name, "Gtk")) return UiToolkit::gtk;  // GtkUI, Gtk3UI, Gtk4UI
        if (startsWith(name, "Qt")) return UiToolkit::qt;    // Qt4UI, Qt5UI, Qt6UI
    }
    for (const std::string& library : needed) {
        // libgdk_pixbuf draws no windows; libgdk-x11-2.0 and libgdk-3 do.
        if (startsWith(library, "libgtk-") || startsWith(library, "libgdk-")) return UiToolkit::gtk;
        // Qt counts only with a part that draws: libQt5Widgets.so.5 gives qt, while
        // libQt5Core.so.5 alone does not.
        if (startsWith(library, "libQt") &&
            (library.find("Gui") != std::string::npos || library.find("Widgets") != std::string::npos))
            return UiToolkit::qt;
    }
    return UiToolkit::xlib;
}

}  // namespace quillora
