# Writes a header that names the bundle's hash: the library's copy of the page is included as raw
# bytes, which a compiler cache does not see, so the object that embeds it must change with it.
file(SHA256 "${BUNDLE}" hash)
file(WRITE "${STAMP}" "#define TARVELKIN_WEB_BUNDLE_SHA256 \"${hash}\"\n")
