# shellcheck shell=bash
# The Wine settings of the Windows tests, sourced by scripts/wine-run.sh and
# scripts/wine-session.sh: what a caller set in WINEDLLOVERRIDES comes first, these after it; and
# the command prefix that starts a Wine process (pn_wine_norandom).
#
# - No desktop integration, no Mono or Gecko installers on a prefix's first start (unless the
#   caller's own value says otherwise).
# - No XInput. GLFW loads XInput at glfwInit and frees it at glfwTerminate; Wine 8's XInput runs
#   an update thread that can still be returning into the DLL when the unload has unmapped it,
#   and the station then dies as it closes ("wine: Unhandled page fault on execute access to …",
#   an address inside xinput1_4.dll). The station uses no game controller, and Windows' own
#   XInput is other code; a GLFW that finds no XInput runs without it.
pn_wine_no_xinput="xinput1_1,xinput1_2,xinput1_3,xinput1_4,xinput9_1_0=d"
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d};$pn_wine_no_xinput"
export WINEDLLOVERRIDES

# Wine's processes start without address-space randomisation. This Wine has no preloader to keep
# the addresses a Windows process needs free before the Linux loader runs, and the kernel puts
# wine64's heap anywhere in the gigabyte above the program (0x7d000000). Now and then the heap
# covers 0x7ffe0000, where every Windows process maps its shared user data, and that process ends
# before its first instruction ("failed to map the shared user data: c0000018", shown only with
# WINEDEBUG=err+virtual): a prefix whose setup step ended so has no DLLs ("could not load
# kernel32.dll"), a program so started ends with status 1 and no word, and a CreateProcess whose
# new process ended so fails with ERROR_INTERNAL_ERROR (1359). Without randomisation, inherited by
# every process started from these, the heap follows the program, far below that page.
pn_wine_norandom=(setarch "$(uname -m)" -R)
