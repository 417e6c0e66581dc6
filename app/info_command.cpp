#include "command.h"

#include "host/host_instance.h"
#include "host/module_library.h"

#include <cstdio>
#include <string>

namespace app {

int runInfo(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: module-host info LIBRARY\n");
        return 2;
    }
    std::string error;
    const auto library = offline::ModuleLibrary::load(args[0], error);
    if (!library) {
        std::fprintf(stderr, "module-host: %s\n", error.c_str());
        return 2;
    }
    offline::HostInstance instance(library->mainEntry());
    if (!instance.created()) {
        std::fprintf(stderr, "module-host: main of %s answered no instance\n", args[0].c_str());
        return 2;
    }
    const auto& module = instance.describe();
    const std::int32_t version = instance.dispatch(OPC_GET_VERSION);
    if (module.described) {
        std::printf("name:       %s\n", module.name.c_str());
        std::printf("identifier: %s\n", module.identifier.c_str());
        std::printf("credit:     %s\n", module.credit.c_str());
    } else {
        std::printf("name:       (the module gives no description)\n");
    }
    std::printf("framework:  %d\n", static_cast<int>(version));
    std::printf("pins:       %zu\n\n", module.pins.size());
    std::printf("%-5s  %-12s  %-9s  %-12s  %-7s  %s\n", "index", "name", "direction", "datatype",
                "default", "choices");
    for (const auto& pin : module.pins) {
        std::string choices;
        for (const auto& choice : pin.choices()) choices += (choices.empty() ? "" : " | ") + choice;
        std::printf("%-5d  %-12s  %-9s  %-12s  %-7s  %s\n", static_cast<int>(pin.index),
                    pin.name.c_str(), offline::directionName(pin.direction),
                    offline::datatypeName(pin.datatype), pin.defaultValue.value_or("-").c_str(),
                    choices.empty() ? "-" : choices.c_str());
    }
    return 0;
}

} // namespace app
