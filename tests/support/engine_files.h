// The test signature database for engine tests, made at test time.
#pragma once

#include <cstdint>
#include <string>

// The project's test signature database in folder, with the given versions.
void MakeSignatureDatabase(const std::string& folder, int mainVersion = 62,
                           int dailyVersion = 27000);
// Writes count hash signatures of made-up files to path ("<md5>:<size>:<name>", one a
// line, a ".hdb" file): a database as large as wanted, whose load takes its time.
void WriteHashSignatures(const std::string& path, uint64_t count);
// A line of a ".ndb" file that finds content anywhere in a file, under name (the engine
// reports it as name + ".UNOFFICIAL").
std::string BodySignature(const std::string& name, const std::string& content);
// Rewrites the header of "main" or "daily" in folder with a new version.
void WriteDatabaseVersion(const std::string& folder, const std::string& database, int version);

// For programs that start the filter themselves: a registry file in folder (named by
// TORVANE_REGISTRY) with library mode on the database folder db, Debug off, and the
// scan, statistics and temporary folders made below folder.
void WriteLibraryModeRegistry(const std::string& folder, const std::string& db);
