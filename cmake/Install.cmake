# Installation of the programs and packaging. (Filled in below.)
