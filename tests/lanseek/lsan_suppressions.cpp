// Leaks inside system libraries that Qt loads (fontconfig keeps its caches for the process life)
// are not ours to fix; everything else must be leak-free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libQt6Gui\nleak:libdbus\n";
}
