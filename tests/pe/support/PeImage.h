// A small reader of 32-bit PE files, for checking what the Windows build produced.
//
// It parses the headers, the section table, the load-time and delay-load import tables, the
// export table and the resource tree. Anything malformed (an offset outside the file, an RVA
// outside every section, a PE32+ image) throws PeError with a description.
#ifndef TOVRIN_TESTS_PE_PEIMAGE_H
#define TOVRIN_TESTS_PE_PEIMAGE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

class PeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// One imported function: by name, or by ordinal when `byOrdinal` is set.
struct ImportedFunction {
    bool byOrdinal = false;
    uint16_t ordinal = 0;
    std::string name;
};

struct ImportedDll {
    std::string dll;
    std::vector<ImportedFunction> functions;
};

struct ExportedFunction {
    std::string name;  // empty for an export by ordinal only
    uint32_t ordinal = 0;
    uint32_t rva = 0;
};

// A leaf of the resource tree. A level given by name instead of a number has `named` set.
struct Resource {
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t language = 0;
    bool named = false;
    uint32_t codePage = 0;
    std::vector<uint8_t> data;
};

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kSubsystemConsole = 3;
constexpr uint16_t kFileDll = 0x2000;
constexpr int kDirExport = 0;
constexpr int kDirImport = 1;
constexpr int kDirResource = 2;
constexpr int kDirDelayImport = 13;

class PeImage {
public:
    // Reads and parses the file; throws PeError when it cannot.
    explicit PeImage(const std::string& path);

    uint16_t Machine() const { return m_machine; }
    uint32_t TimeDateStamp() const { return m_timeDateStamp; }
    uint32_t PointerToSymbolTable() const { return m_pointerToSymbolTable; }
    uint32_t NumberOfSymbols() const { return m_numberOfSymbols; }
    uint16_t Characteristics() const { return m_characteristics; }
    uint16_t Magic() const { return m_magic; }
    uint16_t Subsystem() const { return m_subsystem; }
    DataDirectory Directory(int index) const;
    const std::vector<Section>& Sections() const { return m_sections; }

    std::vector<ImportedDll> Imports() const;
    std::vector<ImportedDll> DelayImports() const;
    std::vector<ExportedFunction> Exports() const;
    std::vector<Resource> Resources() const;

    // The section that holds `rva`, or nullptr.
    const Section* SectionOf(uint32_t rva) const;
    // The bytes at `rva`, `size` of them, all within one section's raw data.
    std::vector<uint8_t> ReadRva(uint32_t rva, uint32_t size) const;

private:
    uint32_t OffsetOf(uint32_t rva) const;
    uint16_t U16(uint32_t offset) const;
    uint32_t U32(uint32_t offset) const;
    std::string StringAt(uint32_t offset) const;
    std::vector<ImportedFunction> Thunks(uint32_t rva) const;
    void WalkResources(uint32_t base, uint32_t dirOffset, int level, Resource partial,
                       std::vector<Resource>* out) const;

    std::vector<uint8_t> m_bytes;
    uint16_t m_machine = 0;
    uint32_t m_timeDateStamp = 0;
    uint32_t m_pointerToSymbolTable = 0;
    uint32_t m_numberOfSymbols = 0;
    uint16_t m_characteristics = 0;
    uint16_t m_magic = 0;
    uint16_t m_subsystem = 0;
    std::vector<DataDirectory> m_directories;
    std::vector<Section> m_sections;
};

// The whole file, for byte comparisons; throws PeError when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace pe

#endif  // TOVRIN_TESTS_PE_PEIMAGE_H
