// The control client: the services through tools/programs/svcctl.exe.
#include "WineHarness.h"

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {

// Each service request is one run of the svcctl tool, whose printed lines become an SvcResult. The
// wrappers below only build the argument list; RunSvcctl keeps every output line under its first
// word and picks out the error number and the service status. Success comes from the run alone,
// while the status comes from ParseStatus and stays empty without a complete STATE line, so a
// caller that needs the status checks both.
SvcResult RunSvcctl(const std::vector<std::string>& args, Millis timeout = 60s)
{
    SvcResult result;
    RunOptions options;
    options.timeout = timeout;
    result.run = RunTool("svcctl", args, options);
    result.ok = result.run.Succeeded();
    for (const std::string& line : Lines(result.run.out)) {
        // A line without a blank is all tag, with an empty value; a tag printed twice keeps its
        // last value.
        size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        result.lines[tag] = value;
        if (tag == "ERROR") {
            result.error = Number(value);
        } else if (tag == "STATE") {
            // The whole line goes in, not just the value, because STATE is itself the first tag of
            // the pairs ParseStatus reads.
            result.status = ParseStatus(line);
        }
    }
    return result;
}

}  // namespace

// ---- Services -------------------------------------------------------------------------------

std::optional<ServiceStatus> ParseStatus(const std::string& line)
{
    std::istringstream in(line);
    std::map<std::string, uint32_t> fields;
    std::string tag;
    std::string value;
    // "STATE 4 EXIT 0" is read as STATE=4 and EXIT=0; a last tag without a value ends the loop and
    // is dropped.
    while (in >> tag >> value) {
        fields[tag] = Number(value);
    }
    // One missing field rejects the whole line, so a zero in the status was really printed and is
    // not a gap filled by the map.
    for (const char* required :
         {"STATE", "EXIT", "SPECIFIC", "CHECKPOINT", "WAITHINT", "TYPE", "ACCEPTS"}) {
        if (fields.count(required) == 0) {
            return std::nullopt;
        }
    }
    ServiceStatus status;
    status.state = fields["STATE"];
    status.exitCode = fields["EXIT"];
    status.specific = fields["SPECIFIC"];
    status.checkPoint = fields["CHECKPOINT"];
    status.waitHint = fields["WAITHINT"];
    status.type = fields["TYPE"];
    status.accepts = fields["ACCEPTS"];
    // PID alone may be missing, and 0 then stands for no process.
    status.pid = fields.count("PID") != 0 ? fields["PID"] : 0;
    return status;
}

std::string SvcResult::Describe() const
{
    std::ostringstream os;
    os << (ok ? "succeeded" : "failed");
    if (error != 0) {
        os << " with error " << error;
    }
    os << "; " << run.Describe();
    return os.str();
}

namespace svcctl {

SvcResult Create(const std::string& name, const std::string& binPath)
{
    return RunSvcctl({"create", name, binPath});
}

SvcResult Start(const std::string& name)
{
    return RunSvcctl({"start", name});
}

SvcResult Control(const std::string& name, uint32_t code)
{
    return RunSvcctl({"control", name, std::to_string(code)});
}

SvcResult Stop(const std::string& name)
{
    return RunSvcctl({"stop", name});
}

SvcResult Query(const std::string& name)
{
    return RunSvcctl({"query", name});
}

SvcResult Wait(const std::string& name, uint32_t state, Millis timeout)
{
    // The tool gets the wait limit in its arguments and the run gets 60 s more, so the tool can
    // report its own timeout before the run is cut off: a 30 s wait may run for 90 s.
    return RunSvcctl({"wait", name, std::to_string(state), std::to_string(timeout.count())},
                     timeout + 60s);
}

SvcResult Config(const std::string& name)
{
    return RunSvcctl({"config", name});
}

SvcResult Delete(const std::string& name)
{
    return RunSvcctl({"delete", name});
}

}  // namespace svcctl

}  // namespace wine
