// The documented example configuration, shared by the store and loading tests.
#pragma once

// Six keys: main.admins, main.gates.api.port, main.gates.api.tls,
// main.gates.edge.port, main.gates.web.port, main.level.
inline constexpr char kExample[] =
    "main:\n"
    "  gates:\n"
    "    Web:\n"
    "      port: 8443\n"
    "    api:\n"
    "      port: '9443'\n"
    "      TLS: true\n"
    "    spare: {}\n"
    "  admins: [ann, bob]\n"
    "  level:\n"
    "main.gates.edge.port: 0x1F90\n";
