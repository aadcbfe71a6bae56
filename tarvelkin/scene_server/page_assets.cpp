// The page and its script, built into the library. The script is the bundle that the build makes
// from web/ (three.js, lil-gui and our page code); it is included as raw bytes at assembly time.
#include <string_view>

#include "tarvelkin/scene_server/scene_server.hpp"

#include TARVELKIN_WEB_STAMP

#ifndef TARVELKIN_WEB_BUNDLE
#error "TARVELKIN_WEB_BUNDLE must name the bundled page script"
#endif


__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global tarvelkin_page_script_begin\n"
        "tarvelkin_page_script_begin:\n"
        ".incbin \"" TARVELKIN_WEB_BUNDLE "\"\n"
        ".global tarvelkin_page_script_end\n"
        "tarvelkin_page_script_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char tarvelkin_page_script_begin[];
extern "C" const char tarvelkin_page_script_end[];

namespace tarvelkin::scene_server {

// Part of the object, so that a new bundle makes a new object even under a compiler cache.
[[maybe_unused]] extern const char kPageScriptSha256[];
const char kPageScriptSha256[] = TARVELKIN_WEB_BUNDLE_SHA256;

std::string_view page_script() {
    return std::string_view(tarvelkin_page_script_begin,
                            static_cast<std::size_t>(tarvelkin_page_script_end - tarvelkin_page_script_begin));
}

std::string_view page_html() {
    static constexpr std::string_view html = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarvelkin viewer</title>
<link rel="icon" href="data:,">
<style>
html, body { margin: 0; height: 100%; overflow: hidden; font-family: sans-serif; }
#viewport { position: absolute; inset: 0; }
#status { position: absolute; left: 8px; bottom: 8px; font-size: 12px; color: #888; pointer-events: none; }
</style>
</head>
<body>
<div id="viewport"></div>
<div id="status">connecting...</div>
<script src="/app.js"></script>
</body>
</html>
)";
    return html;
}

}  // namespace tarvelkin::scene_server
