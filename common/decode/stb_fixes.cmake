# Writes <out> as Debian's stb_image.h with these fixes, each applied to text
# that must occur as often as expected (a different stb stops the configure
# step, so that no fix is lost silently):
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
#   skipped k bytes before the map and looked v up as if the map started at 0;
# - a JPEG scan fails where the decoder would otherwise make pixels of bytes
#   the file does not hold. Past the marker that ends a scan or restart
#   interval it reads zero bits: it now counts them (zv_padded, reset with
#   each interval) and fails at every interval end and at the end of each
#   scan if it has used any (more of them than bits left in code_buffer).
#   An interval that ends while MCUs of the scan remain (zv_mcus counts them
#   down) must be followed by a restart marker behind fewer than 24 unused
#   bits: without one the decoder stopped the scan silently and left the
#   rest of the picture as memory nothing wrote, and whether it sees a
#   marker behind 24 or more bits depends on how far it had read ahead.

# Replaces the `count` occurrences of `from` in the variable `var` (a
# different number stops the configure step). Named parameters, not lists:
# the texts hold semicolons.
function(_zv_stb_fix_n var header count from to)
  set(text "${${var}}")
  string(LENGTH "${text}" before)
  string(REPLACE "${from}" "" without "${text}")
  string(LENGTH "${without}" after)
  string(LENGTH "${from}" size)
  math(EXPR found "(${before} - ${after}) / ${size}")
  if(NOT found EQUAL count)
    message(FATAL_ERROR "${header}: a fix's text occurs ${found} times, not ${count}:\n${from}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Replaces the one occurrence of `from` in the variable `var`.
function(_zv_stb_fix var header from to)
  _zv_stb_fix_n(${var} "${header}" 1 "${from}" "${to}")
  set(${var} "${${var}}" PARENT_SCOPE)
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
  _zv_stb_fix(text "${header}"
    [=[   int            nomore;      // flag if we saw a marker so must stop
]=]
    [=[   int            nomore;      // flag if we saw a marker so must stop
   int            zv_padded;   // zero bits added after the marker, at most 64
   int            zv_mcus;     // MCUs of the scan not yet in a finished interval
]=])
  _zv_stb_fix(text "${header}"
    [=[      unsigned int b = j->nomore ? 0 : stbi__get8(j->s);
]=]
    [=[      unsigned int b = j->nomore ? 0 : stbi__get8(j->s);
      if (j->nomore && j->zv_padded < 64) j->zv_padded += 8;
]=])
  _zv_stb_fix(text "${header}"
    [=[   j->nomore = 0;
]=]
    [=[   j->nomore = 0;
   j->zv_padded = 0;
]=])
  _zv_stb_fix(text "${header}"
    [=[static int stbi__parse_entropy_coded_data(stbi__jpeg *z)
{
   stbi__jpeg_reset(z);
]=]
    [=[static int stbi__zv_used_padding(stbi__jpeg *z)
{
   return z->zv_padded > z->code_bits;
}

static int stbi__parse_entropy_coded_data(stbi__jpeg *z)
{
   stbi__jpeg_reset(z);
   z->zv_mcus = z->scan_n == 1 ? ((z->img_comp[z->order[0]].x+7) >> 3) * ((z->img_comp[z->order[0]].y+7) >> 3)
                               : z->img_mcu_x * z->img_mcu_y;
]=])
  _zv_stb_fix_n(text "${header}" 4
    [=[if (!STBI__RESTART(z->marker)) return 1;]=]
    [=[if (stbi__zv_used_padding(z) || ((z->zv_mcus -= z->restart_interval) > 0 && (!STBI__RESTART(z->marker) || z->code_bits - z->zv_padded >= 24))) return stbi__err("cut scan","Corrupt JPEG");
                  if (!STBI__RESTART(z->marker)) return 1;]=])
  _zv_stb_fix(text "${header}"
    [=[         if (!stbi__parse_entropy_coded_data(j)) return 0;
]=]
    [=[         if (!stbi__parse_entropy_coded_data(j)) return 0;
         if (stbi__zv_used_padding(j)) return stbi__err("cut scan","Corrupt JPEG");
]=])
  file(WRITE "${out}.new" "${text}")
  configure_file("${out}.new" "${out}" COPYONLY) # rewritten only when it changes
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
endfunction()
