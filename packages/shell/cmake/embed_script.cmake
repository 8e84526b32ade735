# Writes INPUT (a script) into OUTPUT as the C++ string morva::shell::kBridgeScript.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from bridge.js; do not edit.\nnamespace morva::shell {\nextern const char* const kBridgeScript;\nconst char* const kBridgeScript = R\"morva_bridge(${text})morva_bridge\";\n}\n")
