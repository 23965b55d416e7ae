# Writes <out> as Debian's stb_image.h with these fixes, each applied to text
# that must occur exactly once (a different stb stops the configure step, so
# that no fix is lost silently):
# - a deflate distance code of 30 or 31 is refused, as zlib refuses it; the
#   decoder took it as a distance of 0 and copied bytes of its own output
#   buffer that nothing had written;
# - a PNG palette index past the PLTE entries gives opaque black, and an
#   index past a BMP's colour table black, as other readers give; both
#   tables were left uninitialised on the stack;
# - an OS/2 BMP's colour table (3-byte entries after the 12-byte header) is
#   read whole: the decoder counted it from 12 bytes too far on, so it lost
#   the last four colours, and a 1-bit picture's table came out negative
#   and its pixels were read from 6 bytes too far on;
# - a TGA colour map that starts at entry k > 0 holds entries k, k + 1, ...
#   from its first byte, and a pixel value v names entry v: the decoder
#   skipped k bytes before the map and looked v up as if the map started at 0.

# Replaces the one occurrence of `from` in the variable `var`. Named
# parameters, not lists: the texts hold semicolons.
function(_zv_stb_fix var header from to)
  set(text "${${var}}")
  string(LENGTH "${text}" before)
  string(REPLACE "${from}" "" without "${text}")
  string(LENGTH "${without}" after)
  string(LENGTH "${from}" size)
  math(EXPR found "(${before} - ${after}) / ${size}")
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${header}: a fix's text occurs ${found} times, not once:\n${from}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(zv_write_fixed_stb_image header out)
  file(READ "${header}" text)
  _zv_stb_fix(text "${header}"
    [=[         if (z < 0) return stbi__err("bad huffman code","Corrupt PNG");
         dist = stbi__zdist_base[z];]=]
    [=[         if (z < 0 || z >= 30) return stbi__err("bad huffman code","Corrupt PNG");
         dist = stbi__zdist_base[z];]=])
  _zv_stb_fix(text "${header}"
    [=[   stbi_uc palette[1024], pal_img_n=0;
]=]
    [=[   stbi_uc palette[1024], pal_img_n=0;
   for (int zv_i = 0; zv_i < 1024; ++zv_i) palette[zv_i] = (stbi_uc) ((zv_i & 3) == 3 ? 255 : 0);
]=])
  _zv_stb_fix(text "${header}"
    [=[   stbi_uc pal[256][4];
   int psize=0,i,j,width;]=]
    [=[   stbi_uc pal[256][4] = {{0}};
   int psize=0,i,j,width;]=])
  _zv_stb_fix(text "${header}"
    [=[         psize = (info.offset - info.extra_read - 24) / 3;]=]
    [=[         psize = (info.offset - info.extra_read - info.hsz) / 3;]=])
  _zv_stb_fix(text "${header}"
    [=[         stbi__skip(s, tga_palette_start );
]=]
    "")
  _zv_stb_fix(text "${header}"
    [=[               int pal_idx = (tga_bits_per_pixel == 8) ? stbi__get8(s) : stbi__get16le(s);
               if ( pal_idx >= tga_palette_len ) {]=]
    [=[               int pal_idx = ((tga_bits_per_pixel == 8) ? stbi__get8(s) : stbi__get16le(s)) - tga_palette_start;
               if ( pal_idx < 0 || pal_idx >= tga_palette_len ) {]=])
  file(WRITE "${out}.new" "${text}")
  configure_file("${out}.new" "${out}" COPYONLY) # rewritten only when it changes
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
endfunction()
