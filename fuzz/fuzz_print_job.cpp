// A job record from arbitrary JSON text: parsed as the API client parses an answer, then read into a PrintJob.
#include "fuzz_support.h"
#include "models/print_job.h"

#include <nlohmann/json.hpp>

#include <string>

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Json value;
    try {
        value = Json::parse(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const Json::exception &) {
        return 0; // a parse error, or a number past a double's range: the client's "no job"
    }

    std::optional<zelmora::PrintJob> job;
    try {
        job = zelmora::PrintJob::fromJson(value);
    } catch (const zelmora::JobTypeError &) {
        return 0; // the one way a misfit may end
    }
    // The record's own JSON (logs, the dashboard's last job) must read back as the same job, never as a misfit.
    if (!(zelmora::PrintJob::fromJson(job->toJson()) == *job))
        zelmora::fuzz::fail("fromJson(toJson(job)) != job", job->toString().toUtf8());
    return 0;
}
