// The product's mark as a monochrome bitmap, registered with Tk as "logo".

#ifndef INSTALLER_LOGO_H
#define INSTALLER_LOGO_H

namespace logo {

const int width = 75;
const int height = 46;
// X bitmap layout: rows of 10 bytes, least significant bit leftmost.
const int bytesPerRow = (width + 7) / 8;
extern const unsigned char bits[bytesPerRow * height];

} // namespace logo

#endif
