#pragma once
// The application object: single instance, the main window for the life of the program.
#include "client/shell/dlg_main.h"

#include <string>

namespace orv::client {

class ClientApp {
public:
    struct Options {
        MainOptions main;
        std::string instancePath;  // empty: instanceSocketPath()
    };

    // Runs the client; returns the process exit code.
    static int run(Options opts, ClientServices services, AutoScanner* scanner,
                   DlgConfig::PhonebookFn phonebook);
};

}  // namespace orv::client
