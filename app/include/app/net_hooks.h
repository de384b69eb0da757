// Connects the network layers below the configuration loader to it: the defences' settings and
// address lists, and the gateway link's notification channel and change notices.
#pragma once

// Installs the hooks on the program's loader (CfgProgramLoader()); call once at start-up, before
// GWSrvrInit and InitInetMon.
void InstallNetServiceHooks();
