// Connects the layers below the configuration loader to it: the defences' settings and address
// lists, the gateway link's notification channel and change notices, and the MIME types of files.
#pragma once

// Installs the hooks on the program's loader (CfgProgramLoader()); call once at start-up, before
// GWSrvrInit and InitInetMon.
void InstallNetServiceHooks();

// Only the MIME types of files (GetMIMETypeForFile) from the program's loader; part of the above.
void InstallMIMETypeHook();

// The MIME decoder's settings and look-ups (server version and character sets, form 81, the MIME
// Types document, the blocked-attachments list, the scan of incoming attachments); part of the above.
void InstallMIMEInHooks();

// The mail rules' word lists, trusted and spam tables, form fields, URI block list and local
// addresses (the functions of rule expressions); part of InstallNetServiceHooks.
void InstallMailRuleHooks();

// The core server's resource packages (configuration folder, registry, sites) for the web
// server's resource sets.
void InstallHTTPResourceSource();
