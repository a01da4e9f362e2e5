#pragma once

// Every status code a run ends with. The status is the program's exit status
// and, negated, the last progress record; on a failure the update log names
// it too. The same number can stand for a refusal of the analysis and for a
// failure of a later stage (16, 20): the phase letter of the progress record
// tells them apart.

inline constexpr int kStatusSuccess = 0;
// A bad command line, or the check mode while "/initrd" exists (exit 255).
inline constexpr int kStatusBadCommandLine = -1;
inline constexpr int kStatusOpenCurrentDir = 1;
// Re-entering the saved directory at the end failed; replaces any other.
inline constexpr int kStatusReenterDir = 2;
inline constexpr int kStatusEnterUpdateDir = 3;
// The disk's root could not be mounted on "/tmpRoot" (check mode, analysis).
inline constexpr int kStatusMountRoot = 5;

// Refusals of the version records and the upgrade-path rules.
inline constexpr int kStatusSysVersion = 6;
inline constexpr int kStatusPatchVersion = 7;
inline constexpr int kStatusSysModel = 8;
inline constexpr int kStatusPatchModel = 9;
inline constexpr int kStatusBuildNumber = 10;
inline constexpr int kStatusOtherModel = 12;
inline constexpr int kStatusMajorTooOld = 13;
inline constexpr int kStatusNoSpace = 16;
inline constexpr int kStatusIntermediateRelease = 20;

// Failures of the flash stage and the staging.
inline constexpr int kStatusBackup = 15;
inline constexpr int kStatusInstall = 16; // boot images restored first
inline constexpr int kStatusFisDirectory = 18;
// The patch table could not be filled, or the boot-loader script's shell
// did not start.
inline constexpr int kStatusPatchTable = 19;
inline constexpr int kStatusProgram = 20; // the flash is rolled back
// The boot volume could not be mounted, the FIS directory image found no
// memory, or the boot images did not verify.
inline constexpr int kStatusBootVolume = 21;
inline constexpr int kStatusMtdBuffer = 23;
// Another run holds the run lock; this one wrote nothing.
inline constexpr int kStatusBusy = 24;
// hda1.tgz could not be staged: the flash is rolled back; or the target
// volume cannot take it, found before the flash was touched.
inline constexpr int kStatusStaging = 26;

// The last progress record after a refused command line or program path.
inline constexpr int kProgressRefused = -21;
