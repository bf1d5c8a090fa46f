// The tests' PKI: a proxy CA, an origin CA and origin leaves (good, wrong name,
// expired, self-signed), made by scripts/make-test-pki.sh once in the build folder and
// shared by every test program; that script names the files.
#pragma once

#include <string>

// The full path of one of the PKI's files ("proxy-ca.pem", "origin.key", ...); the
// first call of a process makes the PKI when it is not there yet, and fails the test
// when it cannot.
std::string TestPkiFile(const std::string& name);
