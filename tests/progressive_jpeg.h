// Progressive JPEG streams for tests, made with libjpeg's compressor and a scan script of the
// test's choosing, and edited at the marker level into streams no encoder writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <string>
#include <vector>

// One scan of a script: coefficients ss..se of the given component (-1: every component) at
// bit position al, refining from ah (0: the first pass over these coefficients).
struct ProgressiveScan {
    int component, ss, se, ah, al;
};

// A flat mid-grey w x h picture with components 1 (grey) or 3 (YCbCr, 4:4:4), progressive by
// script, or by libjpeg's own progressive script when script is empty.
inline std::vector<unsigned char> progressive_jpeg(int w, int h, int components,
                                                   const std::vector<ProgressiveScan> &script = {})
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    for (int k = 0; k < c.num_components; k++)
        c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    std::vector<jpeg_scan_info> scans;
    if (script.empty()) {
        jpeg_simple_progression(&c);
    } else {
        for (const ProgressiveScan &s : script) {
            jpeg_scan_info scan = {};
            scan.comps_in_scan = s.component < 0 ? c.num_components : 1;
            for (int k = 0; k < scan.comps_in_scan; k++)
                scan.component_index[k] = s.component < 0 ? k : s.component;
            scan.Ss = s.ss;
            scan.Se = s.se;
            scan.Ah = s.ah;
            scan.Al = s.al;
            scans.push_back(scan);
        }
        c.scan_info = scans.data();
        c.num_scans = int(scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(w) * size_t(components), 128);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(buf, buf + size);
    free(buf);
    return out;
}

// Offset of the first marker m (the byte after 0xFF) at or after from, or npos.
inline size_t jpeg_marker_at(const std::vector<unsigned char> &j, unsigned char m, size_t from = 0)
{
    for (size_t k = from; k + 1 < j.size(); k++)
        if (j[k] == 0xFF && j[k + 1] == m)
            return k;
    return std::string::npos;
}

// jpeg with its last scan (start-of-scan marker to the end-of-image marker) repeated times
// more: a stream of many scans of a few bytes each, which refine bits already refined.
inline std::vector<unsigned char> with_last_scan_repeated(const std::vector<unsigned char> &jpeg, int times)
{
    size_t end = jpeg.size() - 2, last = std::string::npos;
    for (size_t p = jpeg_marker_at(jpeg, 0xDA); p < end; p = jpeg_marker_at(jpeg, 0xDA, p + 2))
        last = p;
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + long(end));
    for (int k = 0; k < times; k++)
        out.insert(out.end(), jpeg.begin() + long(last), jpeg.begin() + long(end));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// The first scan's header of a small progressive picture whose frame header claims w x h, with
// a few bytes of the scan: a header of a few hundred bytes for a picture of any size.
inline std::vector<unsigned char> progressive_header(int w, int h, int components)
{
    std::vector<unsigned char> j = progressive_jpeg(16, 16, components);
    size_t frame = jpeg_marker_at(j, 0xC2);
    j[frame + 5] = static_cast<unsigned char>(h >> 8);
    j[frame + 6] = static_cast<unsigned char>(h);
    j[frame + 7] = static_cast<unsigned char>(w >> 8);
    j[frame + 8] = static_cast<unsigned char>(w);
    size_t scan = jpeg_marker_at(j, 0xDA);
    j.resize(scan + 2 + size_t(j[scan + 2] << 8 | j[scan + 3]) + 4);
    return j;
}
