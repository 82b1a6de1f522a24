// The registry, through Wine's reg.
#include "WineHarness.h"

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

// ---- The registry ---------------------------------------------------------------------------

bool RegKeyExists(const std::string& key)
{
    return RunWine("reg", {"query", key}).Succeeded();
}

std::optional<std::map<std::string, RegValue>> RegValues(const std::string& key)
{
    ProcessResult run = RunWine("reg", {"query", key});
    // A key that cannot be queried gives no map at all, while a key without values gives an empty
    // one.
    if (!run.Succeeded()) {
        return std::nullopt;
    }
    // Value lines: four spaces, the name, four spaces, the type, four spaces, the data.
    std::map<std::string, RegValue> values;
    for (const std::string& line : Lines(run.out)) {
        // Lines that are not indented, such as the one naming the key, hold no value.
        if (line.rfind("    ", 0) != 0) {
            continue;
        }
        std::string rest = line.substr(4);
        // "Start    REG_DWORD    0x2" has its type mark at 5, so the name is "Start"; the type
        // starts at 9. Searching for the mark lets a name contain spaces.
        size_t typeAt = rest.find("    REG_");
        if (typeAt == std::string::npos) {
            continue;
        }
        std::string name = rest.substr(0, typeAt);
        std::string typeAndData = rest.substr(typeAt + 4);
        size_t dataAt = typeAndData.find("    ");
        RegValue value;
        value.type = typeAndData.substr(0, dataAt);
        // A value with empty data may have no third column; the type then takes the rest of the
        // line.
        value.data = dataAt == std::string::npos ? std::string() : typeAndData.substr(dataAt + 4);
        values[name] = value;
    }
    return values;
}

std::optional<RegValue> RegQuery(const std::string& key, const std::string& value)
{
    std::optional<std::map<std::string, RegValue>> values = RegValues(key);
    // A missing key and a missing value look the same to the caller. The name is compared with its
    // case, as reg prints it.
    if (!values || values->count(value) == 0) {
        return std::nullopt;
    }
    return values->at(value);
}

ProcessResult RegAdd(const std::string& key, const std::string& value, const std::string& type,
                     const std::string& data)
{
    // /f replaces an existing value without asking; the command's input is /dev/null, so a
    // question could not be answered.
    return RunWine("reg", {"add", key, "/v", value, "/t", type, "/d", data, "/f"});
}

ProcessResult RegDeleteKey(const std::string& key)
{
    return RunWine("reg", {"delete", key, "/f"});
}

}  // namespace wine
