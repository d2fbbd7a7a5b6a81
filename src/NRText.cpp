#include "NRText.h"
