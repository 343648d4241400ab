/* A stand-in for the optional STEP tessellation plugin: writes the bounding
 * box of the file's CARTESIAN_POINT entries as an OBJ box. A file holding
 * "FAIL_TESSELLATION" gives status 7, one holding "NO_OBJ" status 0 without
 * writing anything. */
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* step_to_obj loads the whole input into one NUL-terminated buffer, searches it as plain text and
   hands the extremes it found to write_box. It owns the buffer that read_all returns and frees it
   before each later return. Status 2 means the input could not be loaded, 3 that the output failed
   to open or close, and 4 that fewer than two points were readable. */
static char* read_all(const char* path) {
    FILE* in = fopen(path, "rb");
    if (!in) return NULL;
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    char* text = malloc((size_t)size + 1);
    if (text && fread(text, 1, (size_t)size, in) != (size_t)size) {
        free(text);
        text = NULL;
    }
    if (text) text[size] = '\0';
    fclose(in);
    return text;
}

static int write_box(const char* path, const double lo[3], const double hi[3]) {
    /* OBJ counts vertices from 1: 1 to 4 go round the bottom and 5 to 8 repeat that round on top,
       so 5 lies above 1. */
    static const int faces[12][3] = {{1, 2, 3}, {1, 3, 4}, {5, 7, 6}, {5, 8, 7},
                                     {1, 5, 6}, {1, 6, 2}, {2, 6, 7}, {2, 7, 3},
                                     {3, 7, 8}, {3, 8, 4}, {4, 8, 5}, {4, 5, 1}};
    FILE* out = fopen(path, "w");
    if (!out) return 3;
    for (int corner = 0; corner < 8; ++corner) {
        /* Corner 6 gives top 1 and i 2, so it takes hi on all three axes and becomes vertex 7. */
        const int top = corner >= 4, i = corner % 4;
        fprintf(out, "v %g %g %g\n", (i == 1 || i == 2) ? hi[0] : lo[0], (i >= 2) ? hi[1] : lo[1],
                top ? hi[2] : lo[2]);
    }
    for (int f = 0; f < 12; ++f)
        fprintf(out, "f %d %d %d\n", faces[f][0], faces[f][1], faces[f][2]);
    return fclose(out) == 0 ? 0 : 3;
}

int step_to_obj(const char* step_path, const char* obj_path) {
    char* text = read_all(step_path);
    if (!text) return 2;
    if (strstr(text, "FAIL_TESSELLATION")) {
        free(text);
        return 7;
    }
    if (strstr(text, "NO_OBJ")) {
        free(text);
        return 0;
    }
    /* Inverted limits let the first point set both ends. */
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    int points = 0;
    for (const char* at = strstr(text, "CARTESIAN_POINT"); at;
         at = strstr(at + 1, "CARTESIAN_POINT")) {
        double p[3];
        /* The second parenthesis opens the coordinates, as in CARTESIAN_POINT('',(1,2,3)). An
           entry without three readable numbers is not counted. */
        const char* arguments = strchr(at, '(');
        const char* coordinates = arguments ? strchr(arguments + 1, '(') : NULL;
        if (!coordinates || sscanf(coordinates + 1, " %lf , %lf , %lf", &p[0], &p[1], &p[2]) != 3)
            continue;
        for (int k = 0; k < 3; ++k) {
            if (p[k] < lo[k]) lo[k] = p[k];
            if (p[k] > hi[k]) hi[k] = p[k];
        }
        ++points;
    }
    free(text);
    if (points < 2) return 4;
    return write_box(obj_path, lo, hi);
}
