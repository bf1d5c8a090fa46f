// Files for engine tests, made at test time: the signature database, the EICAR
// test file in its disguises, deflated ZIP archives.
#pragma once

#include <string>

// The public anti-virus test string, put together from pieces.
std::string EicarBytes();
// A ZIP archive holding one deflated member.
std::string DeflatedZip(const std::string& memberName, const std::string& content);
// The project's test signature database in folder, with the given versions.
void MakeSignatureDatabase(const std::string& folder, int mainVersion = 62,
                           int dailyVersion = 27000);
// Rewrites the header of "main" or "daily" in folder with a new version.
void WriteDatabaseVersion(const std::string& folder, const std::string& database, int version);
