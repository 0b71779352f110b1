// A jobs answer as it arrives: "CONTENT-TYPE\nBODY", decoded by its charset, parsed by the API client and read into a
// job, in the order fetchNextJob takes.
#include "fuzz_support.h"
#include "models/print_job.h"
#include "services/api_service.h"
#include "services/wire_format.h"

#include <QNetworkAccessManager>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zelmora::fuzz::startApplication(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QNetworkAccessManager network;
    static const zelmora::ApiService api(network, std::nullopt, QStringLiteral("shop-1"), std::nullopt);

    const auto [contentType, body] = zelmora::fuzz::splitAtNewline(data, size);
    const zelmora::wire::DecodedText decoded = zelmora::wire::decodeBody(body, contentType);
    if (!decoded.text)
        return 0;
    const std::optional<zelmora::JsonValue> value = api._parseJson(*decoded.text, QStringLiteral("fuzz"));
    if (!value)
        return 0;
    if (value->is_object()) {
        const auto status = value->find("status");
        if (status != value->end() && status->is_string() && status->get<std::string>() == "empty")
            return 0;
    }
    try {
        zelmora::PrintJob::fromJson(*value);
    } catch (const zelmora::JobTypeError &) {
    }
    return 0;
}
