// What reading one answer of the service costs on the UI thread, for bodies of many keys: the old way (every key
// into the order-keeping object), the agent's way (refused past its key cap), and an object without order, for
// scale. Usage: answer_parse [KEYS] (default 40000).
#include "services/api_service.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::string manyKeys(int keys)
{
    std::string body = "{";
    for (int i = 0; i < keys; ++i)
        body += "\"k" + std::to_string(i) + "\":0,";
    return body + "\"status\":\"empty\"}";
}

template <typename Parse> double millisecondsOf(Parse parse)
{
    QElapsedTimer timer;
    timer.start();
    try {
        parse();
    } catch (const std::exception &) {
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 40000;
    const std::string body = manyKeys(keys);
    std::printf("answer of %d keys, %zu bytes\n", keys, body.size());
    std::printf("  %-44s %9.1f ms\n", "ordered_json::parse (every key kept)",
                millisecondsOf([&] { return nlohmann::ordered_json::parse(body); }));
    std::printf("  %-44s %9.1f ms\n", "parseAnswerJson (refused past the key cap)",
                millisecondsOf([&] { return zelmora::parseAnswerJson(body); }));
    std::printf("  %-44s %9.1f ms\n", "json::parse (no order kept), for scale",
                millisecondsOf([&] { return nlohmann::json::parse(body); }));
    return 0;
}
