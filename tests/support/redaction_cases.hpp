// The texts with secrets by shape or by the name in front of them, and what
// every text that leaves the machine (archive, MCP answers) holds instead.
#pragma once

#include <string>
#include <vector>

namespace vorda::testing {

// Pairs an input text with the exact text expected after redaction, as a table a test can loop
// over. The rows are plain data, built anew on each call, and hold no redaction logic. Rows whose
// two sides are equal state what must stay untouched, so they guard against masking too much.
struct RedactionCase {
    std::string in, out;
};

// The key, separator and quotes keep their bytes, and so do later parameters: token=abc&x=1 keeps
// &x=1. A run of 40 hex digits is masked together with the ./ and / around it, while 64 letters
// stay. A JWT needs its three dotted parts, and a lone punctuation mark after password: is no
// value.
inline std::vector<RedactionCase> redaction_cases() {
    return {
        {"GET /api?token=abc&x=1", "GET /api?token=***&x=1"},
        {"Authorization: Bearer s3cr3tvalue", "Authorization: Bearer ***"},
        {"Authorization: token s3cr3tvalue", "Authorization: token ***"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
        {"password: hunter2", "password: ***"},
        {"password:\n  hunter2", "password:\n  ***"},
        {"{\"access_token\":\"abc\"}", "{\"access_token\":\"***\"}"},
        {"{\"access_token\" : \"abc\", \"x\": 1}", "{\"access_token\" : \"***\", \"x\": 1}"},
        {"'refresh': 'r1'", "'refresh': '***'"},
        {"PASSWORD=hunter2", "PASSWORD=***"},
        {"token = = value", "token = = ***"},
        {"password: , next", "password: , next"},
        {"password: ; next", "password: ; next"},
        {"password: & next", "password: & next"},
        {"password: * next", "password: * next"},
        {"password: } next", "password: } next"},
        {"commit 0123456789abcdef0123456789ABCDEF01234567 done", "commit *** done"},
        {"sha ./0123456789abcdef0123456789abcdef01234567/", "sha ***"},
        {"sha256 " + std::string(64, 'a'), "sha256 " + std::string(64, 'a')},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig ok", "jwt *** ok"},
        {"jwt eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0.sig", "jwt eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0.sig"},
        {"the token expired", "the token ***"},
        {"token:abc", "token:***"},
        {"no secrets here: 1.2.3", "no secrets here: 1.2.3"},
        {"árvíztűrő password: hunter2", "árvíztűrő password: ***"},
        {"GET /a?access_token=gho_abc123&page=2", "GET /a?access_token=***&page=2"},
        {"[Info   : Net] Authorization: token 0123abcd", "[Info   : Net] Authorization: token ***"},
    };
}

}  // namespace vorda::testing
