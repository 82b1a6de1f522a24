/*
 * Reads a 32-bit PE file into memory and decodes its headers, sections, imports, exports and
 * resources. The constructor parses the headers and the section table and keeps them; the import,
 * export and resource tables are walked afresh on each call. Those walks start from a data
 * directory, turn RVAs into file offsets with OffsetOf, and read through U16, U32, StringAt and
 * ReadRva, which check their bounds. Malformed input ends in a PeError, so an image object exists
 * only once its headers have been parsed.
 */
#include "PeImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pe {

namespace {

std::string Hex(uint32_t value)
{
    std::ostringstream os;
    os << "0x" << std::hex << value;
    return os.str();
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PeError("cannot open " + path);
    }
    // The stream buffer iterators take each byte as it is; formatted stream iterators would skip
    // whitespace bytes.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

PeImage::PeImage(const std::string& path) : m_bytes(ReadFileBytes(path))
{
    // The DOS header is 0x40 bytes long, and its last field, at 0x3C, holds the offset of the PE
    // signature.
    if (m_bytes.size() < 0x40 || m_bytes[0] != 'M' || m_bytes[1] != 'Z') {
        throw PeError(path + ": no MZ header");
    }
    uint32_t pe = U32(0x3C);
    // The bytes "PE" and two NULs, read as a little-endian number.
    if (U32(pe) != 0x00004550) {
        throw PeError(path + ": no PE signature at " + Hex(pe));
    }

    // The file header.
    uint32_t fh = pe + 4;
    m_machine = U16(fh);
    uint16_t numberOfSections = U16(fh + 2);
    m_timeDateStamp = U32(fh + 4);
    m_pointerToSymbolTable = U32(fh + 8);
    m_numberOfSymbols = U32(fh + 12);
    uint16_t sizeOfOptionalHeader = U16(fh + 16);
    m_characteristics = U16(fh + 18);

    // The optional header, PE32 layout only.
    uint32_t oh = fh + 20;
    m_magic = U16(oh);
    // This must come before the reads below: the 64-bit layout has its directory count and
    // directories at other offsets.
    if (m_magic != kMagicPe32) {
        throw PeError(path + ": not a PE32 image, magic " + Hex(m_magic));
    }
    m_subsystem = U16(oh + 68);
    uint32_t numberOfRvaAndSizes = U32(oh + 92);
    // Each directory is an RVA and a size, 8 bytes together, so entry 1 is read at oh + 104 and oh
    // + 108. The format defines 16 entries, and a larger count is cut to that.
    for (uint32_t i = 0; i < numberOfRvaAndSizes && i < 16; i++) {
        m_directories.push_back({U32(oh + 96 + 8 * i), U32(oh + 100 + 8 * i)});
    }

    // The section table follows the optional header, whose length is taken from the file header
    // because it varies with the number of directories.
    uint32_t sh = oh + sizeOfOptionalHeader;
    for (uint16_t i = 0; i < numberOfSections; i++) {
        uint32_t at = sh + 40u * i;
        U32(at + 36);  // the whole header lies within the file
        Section section;
        // A name of the full 8 characters has no NUL. The direct indexing relies on the read at
        // offset 36 above, which throws when the header is cut short.
        for (int c = 0; c < 8 && m_bytes[at + c] != 0; c++) {
            section.name += static_cast<char>(m_bytes[at + c]);
        }
        section.virtualSize = U32(at + 8);
        section.virtualAddress = U32(at + 12);
        section.rawSize = U32(at + 16);
        section.rawOffset = U32(at + 20);
        m_sections.push_back(section);
    }
}

// An index outside the table gives a zero RVA, which the callers take to mean that the image has
// no such table.
DataDirectory PeImage::Directory(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_directories.size()) {
        return {};
    }
    return m_directories[index];
}

const Section* PeImage::SectionOf(uint32_t rva) const
{
    for (const Section& section : m_sections) {
        // Either size can be the larger: raw data is padded to the file alignment, while a
        // zero-filled tail exists only in memory. The subtraction in the test below cannot wrap,
        // as adding the extent to the address could.
        uint32_t extent = std::max(section.virtualSize, section.rawSize);
        if (rva >= section.virtualAddress && rva - section.virtualAddress < extent) {
            return &section;
        }
    }
    return nullptr;
}

uint32_t PeImage::OffsetOf(uint32_t rva) const
{
    const Section* section = SectionOf(rva);
    // An address in the zero-filled tail belongs to a section but has no file bytes. Otherwise,
    // with a section at RVA 0x1000 and raw offset 0x400, RVA 0x1010 becomes offset 0x410.
    if (section == nullptr || rva - section->virtualAddress >= section->rawSize) {
        throw PeError("RVA " + Hex(rva) + " has no bytes in the file");
    }
    return section->rawOffset + (rva - section->virtualAddress);
}

std::vector<uint8_t> PeImage::ReadRva(uint32_t rva, uint32_t size) const
{
    const Section* section = SectionOf(rva);
    // The sum is made in 64 bits: in 32 bits, 0x10 + 0xFFFFFFF8 would wrap to 8 and pass the test.
    if (section == nullptr || rva - section->virtualAddress + uint64_t{size} > section->rawSize) {
        throw PeError("RVA range " + Hex(rva) + "+" + Hex(size) + " is not within one section");
    }
    uint32_t offset = OffsetOf(rva);
    // The section header may claim more raw data than the file holds, so the end is checked
    // against the file as well.
    if (uint64_t{offset} + size > m_bytes.size()) {
        throw PeError("RVA range " + Hex(rva) + "+" + Hex(size) + " runs past the file");
    }
    return std::vector<uint8_t>(m_bytes.begin() + offset, m_bytes.begin() + offset + size);
}

uint16_t PeImage::U16(uint32_t offset) const
{
    if (uint64_t{offset} + 2 > m_bytes.size()) {
        throw PeError("read past the end of the file at " + Hex(offset));
    }
    // Little-endian: the bytes 4D 5A give 0x5A4D.
    return static_cast<uint16_t>(m_bytes[offset] | (m_bytes[offset + 1] << 8));
}

uint32_t PeImage::U32(uint32_t offset) const
{
    return U16(offset) | (static_cast<uint32_t>(U16(offset + 2)) << 16);
}

std::string PeImage::StringAt(uint32_t offset) const
{
    std::string text;
    for (uint32_t at = offset;; at++) {
        if (at >= m_bytes.size()) {
            throw PeError("unterminated string at " + Hex(offset));
        }
        if (m_bytes[at] == 0) {
            return text;
        }
        text += static_cast<char>(m_bytes[at]);
    }
}

// Only the start is translated from an RVA; the loop then steps through file offsets, 4 bytes a
// thunk, until a zero thunk.
std::vector<ImportedFunction> PeImage::Thunks(uint32_t rva) const
{
    std::vector<ImportedFunction> functions;
    for (uint32_t at = OffsetOf(rva);; at += 4) {
        uint32_t thunk = U32(at);
        if (thunk == 0) {
            return functions;
        }
        ImportedFunction function;
        // The top bit marks an import by ordinal: 0x80000010 is ordinal 16 and has no name.
        // Otherwise the value is the RVA of a two-byte hint followed by the name.
        if (thunk & 0x80000000u) {
            function.byOrdinal = true;
            function.ordinal = static_cast<uint16_t>(thunk & 0xFFFF);
        } else {
            uint32_t hintName = OffsetOf(thunk);
            function.ordinal = U16(hintName);  // the hint
            function.name = StringAt(hintName + 2);
        }
        functions.push_back(function);
    }
}

std::vector<ImportedDll> PeImage::Imports() const
{
    std::vector<ImportedDll> dlls;
    DataDirectory dir = Directory(kDirImport);
    if (dir.rva == 0) {
        return dlls;
    }
    // Import descriptors of 20 bytes, ended by an all-zero one.
    for (uint32_t at = OffsetOf(dir.rva);; at += 20) {
        uint32_t originalFirstThunk = U32(at);
        uint32_t nameRva = U32(at + 12);
        uint32_t firstThunk = U32(at + 16);
        if (nameRva == 0 && firstThunk == 0) {
            return dlls;
        }
        ImportedDll dll;
        dll.dll = StringAt(OffsetOf(nameRva));
        // The original thunks keep the names even when the other array has been filled with bound
        // addresses. Some linkers leave them out, and then the first thunks serve.
        dll.functions = Thunks(originalFirstThunk != 0 ? originalFirstThunk : firstThunk);
        dlls.push_back(dll);
    }
}

std::vector<ImportedDll> PeImage::DelayImports() const
{
    std::vector<ImportedDll> dlls;
    DataDirectory dir = Directory(kDirDelayImport);
    if (dir.rva == 0) {
        return dlls;
    }
    // Delay-load descriptors of 32 bytes with RVAs (attribute 1), ended by an all-zero one.
    for (uint32_t at = OffsetOf(dir.rva);; at += 32) {
        uint32_t nameRva = U32(at + 4);
        uint32_t nameTable = U32(at + 16);
        if (nameRva == 0) {
            return dlls;
        }
        ImportedDll dll;
        dll.dll = StringAt(OffsetOf(nameRva));
        if (nameTable != 0) {
            dll.functions = Thunks(nameTable);
        }
        dlls.push_back(dll);
    }
}

std::vector<ExportedFunction> PeImage::Exports() const
{
    std::vector<ExportedFunction> exports;
    DataDirectory dir = Directory(kDirExport);
    if (dir.rva == 0) {
        return exports;
    }
    uint32_t at = OffsetOf(dir.rva);
    uint32_t base = U32(at + 16);
    uint32_t numberOfFunctions = U32(at + 20);
    uint32_t numberOfNames = U32(at + 24);
    uint32_t functions = U32(at + 28);
    uint32_t names = U32(at + 32);
    uint32_t ordinals = U32(at + 36);

    // The name and ordinal arrays run in parallel: entry i of the second gives the function index
    // for name i, without the ordinal base. Names are gathered by index first, so functions
    // without one keep an empty text.
    std::vector<std::string> nameOf(numberOfFunctions);
    for (uint32_t i = 0; i < numberOfNames; i++) {
        uint32_t nameRva = U32(OffsetOf(names + 4 * i));
        uint16_t index = U16(OffsetOf(ordinals + 2 * i));
        if (index >= numberOfFunctions) {
            throw PeError("export name " + std::to_string(i) + " has no function");
        }
        nameOf[index] = StringAt(OffsetOf(nameRva));
    }
    for (uint32_t i = 0; i < numberOfFunctions; i++) {
        uint32_t rva = U32(OffsetOf(functions + 4 * i));
        // A zero RVA is an unused slot, skipped without shifting the later ordinals: base 5 with
        // three slots, the middle one empty, gives ordinals 5 and 7.
        if (rva != 0) {
            exports.push_back({nameOf[i], base + i, rva});
        }
    }
    return exports;
}

std::vector<Resource> PeImage::Resources() const
{
    std::vector<Resource> resources;
    DataDirectory dir = Directory(kDirResource);
    if (dir.rva == 0) {
        return resources;
    }
    uint32_t base = OffsetOf(dir.rva);
    // Offsets inside the resource tree count from its root, so the base is passed down unchanged
    // while the directory offset moves.
    WalkResources(base, base, 0, Resource{}, &resources);
    return resources;
}

// Levels: 0 the type, 1 the name, 2 the language; the entries below level 2 are data entries.
void PeImage::WalkResources(uint32_t base, uint32_t dirOffset, int level, Resource partial,
                            std::vector<Resource>* out) const
{
    // This also ends the recursion when a directory entry points back to one of its parents.
    if (level > 2) {
        throw PeError("resource tree deeper than three levels");
    }
    uint16_t numberOfNamed = U16(dirOffset + 12);
    uint16_t numberOfIds = U16(dirOffset + 14);
    for (uint32_t i = 0; i < uint32_t{numberOfNamed} + numberOfIds; i++) {
        uint32_t entry = dirOffset + 16 + 8 * i;
        uint32_t nameOrId = U32(entry);
        uint32_t target = U32(entry + 4);

        // A fresh copy for each entry keeps what the levels above filled in and stops siblings
        // from seeing each other's values.
        Resource resource = partial;
        uint32_t id = nameOrId & 0x7FFFFFFFu;
        // With the top bit set, the remaining bits are the offset of a name string, not a number.
        // The flag is shared by the three levels, so a name at one of them marks the resource.
        if (nameOrId & 0x80000000u) {
            resource.named = true;
        }
        (level == 0 ? resource.type : level == 1 ? resource.id : resource.language) = id;

        // The top bit marks a subdirectory: 0x80000018 leads to the directory at base + 0x18.
        if (target & 0x80000000u) {
            WalkResources(base, base + (target & 0x7FFFFFFFu), level + 1, resource, out);
            continue;
        }
        if (level != 2) {
            throw PeError("resource data entry above the language level");
        }
        uint32_t dataEntry = base + target;
        // Unlike the offsets in the tree, the data's address is an RVA of the image, so it goes
        // through ReadRva and not through base.
        uint32_t dataRva = U32(dataEntry);
        uint32_t size = U32(dataEntry + 4);
        resource.codePage = U32(dataEntry + 8);
        resource.data = ReadRva(dataRva, size);
        out->push_back(resource);
    }
}

}  // namespace pe
