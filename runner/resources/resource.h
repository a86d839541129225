// Resource identifiers shared by runner.rc and the code that loads them.
#pragma once

// The product icon group: 16 to 256 pixels, 32 bits per pixel.
#define IDI_APP_ICON 101
