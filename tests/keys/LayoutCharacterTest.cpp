// Every character code on the US, US International, German, French and
// Russian layouts, in five contexts: plain, Shift held, Caps Lock on, symbol
// mode, and symbol mode with Caps Lock on. What each row sends is what types
// the key's character on that layout: Caps Lock gets help from Shift where it
// does not shift the key itself, a held Shift is let up around a character
// the layout types without it, a dead key is followed by Space, and a
// character the layout has no key for goes as a character record.
#include "KeyCaseRunner.h"

namespace zel::test {
namespace {

// One key code on one layout, with the expected records for each of the five contexts. The columns
// are written out in full: there is no "=" shorthand here as in the code table's rows, and an
// expected text is passed on as it stands.
struct LayoutRow {
    // A setup word of the harness, which also starts the test's name, so it has to consist of
    // letters and digits.
    const char* layout;
    // One of the 28 codes that type a character: 47 to 56, 63 to 72 and 79 to 86. Together with
    // the layout it has to be unique, since the pair names the test.
    int code;
    // No Shift, no Caps Lock and no symbol mode. The key can still need a Shift of its own: code
    // 72 types the equals sign, which is Shift+0 on the German layout, so that row expects "+Shift
    // +0 -0 -Shift", while the US row needs only OemPlus.
    const char* plain;
    // Shift is already down before the first event, so a letter's row shows no Shift record. Where
    // the character sits on the unshifted key, Shift is let up first and put back last: code 72
    // types the plus sign, and the German row is "-Shift +OemPlus -OemPlus +Shift". The Russian
    // rows carry the capital in the record itself, 51 for Q where the plain column has 71 for q,
    // and leave Shift alone.
    const char* shift;
    // Caps Lock asks for the same character as Shift. Letter keys are shifted by the lock itself,
    // so their records equal the plain ones. Codes 72 and 86 get a Shift added where the lock does
    // not reach the key, as in the US "+Shift +Minus -Minus -Shift". On the French layout the lock
    // does shift the digit keys, so the underscore, which is the unshifted 8 there, needs Shift to
    // undo the lock.
    const char* caps;
    // The symbol key's tap adds no records, so the column starts with the character's own.
    // Characters on the third level of a layout are reached with Ctrl and Alt, let up in reverse
    // order: the German at sign is "+Ctrl +Alt +Q -Q -Alt -Ctrl". For a dead key, the Space comes
    // after the modifiers are up again, as in the French row for code 64, because it has to be
    // typed plain to yield the accent alone.
    const char* symbol;
    // Symbols do not change with Caps Lock, but the keys needed for them can. This differs from
    // the symbol column in five rows, all French: codes 53, 55, 63, 71 and 86, whose characters
    // are on unshifted digit keys. The lock shifts those keys, so "+1 -1" becomes "+Shift +1 -1
    // -Shift". Characters typed with Ctrl and Alt keep the same records.
    const char* capsSymbol;
};

// Names the row in a failure message, for example "de code 72", where GoogleTest would otherwise
// print the struct's bytes.
std::ostream& operator<<(std::ostream& out, const LayoutRow& row) { return out << row.layout << " code " << row.code; }

// Five layouts with 28 codes each make 140 rows. US International differs from US only in the
// symbol columns of codes 52, 63, 64 and 71, whose characters are dead keys there and take a
// Space. The Russian layout has no Latin letters, so each letter goes as a character record; so do
// symbols it lacks, such as the at sign, while the exclamation mark still uses Shift+1. Key names
// stand for virtual keys, and their scan codes are looked up per layout, so +Y and +Z read alike
// on US and German although the two keys change places.
constexpr LayoutRow kRows[] = {
    {"us", 47, "+Q -Q", "+Q -Q", "+Q -Q", "+Shift +1 -1 -Shift", "+Shift +1 -1 -Shift"},
    {"us", 48, "+W -W", "+W -W", "+W -W", "+Shift +2 -2 -Shift", "+Shift +2 -2 -Shift"},
    {"us", 49, "+E -E", "+E -E", "+E -E", "+Shift +3 -3 -Shift", "+Shift +3 -3 -Shift"},
    {"us", 50, "+R -R", "+R -R", "+R -R", "+Shift +4 -4 -Shift", "+Shift +4 -4 -Shift"},
    {"us", 51, "+T -T", "+T -T", "+T -T", "+Shift +5 -5 -Shift", "+Shift +5 -5 -Shift"},
    {"us", 52, "+Y -Y", "+Y -Y", "+Y -Y", "+Shift +6 -6 -Shift", "+Shift +6 -6 -Shift"},
    {"us", 53, "+U -U", "+U -U", "+U -U", "+Shift +7 -7 -Shift", "+Shift +7 -7 -Shift"},
    {"us", 54, "+I -I", "+I -I", "+I -I", "+Shift +8 -8 -Shift", "+Shift +8 -8 -Shift"},
    {"us", 55, "+O -O", "+O -O", "+O -O", "+Shift +9 -9 -Shift", "+Shift +9 -9 -Shift"},
    {"us", 56, "+P -P", "+P -P", "+P -P", "+Shift +0 -0 -Shift", "+Shift +0 -0 -Shift"},
    {"us", 63, "+A -A", "+A -A", "+A -A", "+Oem7 -Oem7", "+Oem7 -Oem7"},
    {"us", 64, "+S -S", "+S -S", "+S -S", "+Oem3 -Oem3", "+Oem3 -Oem3"},
    {"us", 65, "+D -D", "+D -D", "+D -D", "+Shift +Oem4 -Oem4 -Shift", "+Shift +Oem4 -Oem4 -Shift"},
    {"us", 66, "+F -F", "+F -F", "+F -F", "+Shift +Oem6 -Oem6 -Shift", "+Shift +Oem6 -Oem6 -Shift"},
    {"us", 67, "+G -G", "+G -G", "+G -G", "+Oem4 -Oem4", "+Oem4 -Oem4"},
    {"us", 68, "+H -H", "+H -H", "+H -H", "+Oem6 -Oem6", "+Oem6 -Oem6"},
    {"us", 69, "+J -J", "+J -J", "+J -J", "+Shift +Oem1 -Oem1 -Shift", "+Shift +Oem1 -Oem1 -Shift"},
    {"us", 70, "+K -K", "+K -K", "+K -K", "+Oem1 -Oem1", "+Oem1 -Oem1"},
    {"us", 71, "+L -L", "+L -L", "+L -L", "+Shift +Oem7 -Oem7 -Shift", "+Shift +Oem7 -Oem7 -Shift"},
    {"us", 72, "+OemPlus -OemPlus", "+OemPlus -OemPlus", "+Shift +OemPlus -OemPlus -Shift",
     "+Shift +OemPlus -OemPlus -Shift", "+Shift +OemPlus -OemPlus -Shift"},
    {"us", 79, "+Z -Z", "+Z -Z", "+Z -Z", "+Oem5 -Oem5", "+Oem5 -Oem5"},
    {"us", 80, "+X -X", "+X -X", "+X -X", "+Shift +Period -Period -Shift", "+Shift +Period -Period -Shift"},
    {"us", 81, "+C -C", "+C -C", "+C -C", "+Shift +Comma -Comma -Shift", "+Shift +Comma -Comma -Shift"},
    {"us", 82, "+V -V", "+V -V", "+V -V", "+Comma -Comma", "+Comma -Comma"},
    {"us", 83, "+B -B", "+B -B", "+B -B", "+Period -Period", "+Period -Period"},
    {"us", 84, "+N -N", "+N -N", "+N -N", "+Shift +Oem2 -Oem2 -Shift", "+Shift +Oem2 -Oem2 -Shift"},
    {"us", 85, "+M -M", "+M -M", "+M -M", "+Oem2 -Oem2", "+Oem2 -Oem2"},
    {"us", 86, "+Minus -Minus", "+Minus -Minus", "+Shift +Minus -Minus -Shift", "+Shift +Minus -Minus -Shift",
     "+Shift +Minus -Minus -Shift"},
    {"intl", 47, "+Q -Q", "+Q -Q", "+Q -Q", "+Shift +1 -1 -Shift", "+Shift +1 -1 -Shift"},
    {"intl", 48, "+W -W", "+W -W", "+W -W", "+Shift +2 -2 -Shift", "+Shift +2 -2 -Shift"},
    {"intl", 49, "+E -E", "+E -E", "+E -E", "+Shift +3 -3 -Shift", "+Shift +3 -3 -Shift"},
    {"intl", 50, "+R -R", "+R -R", "+R -R", "+Shift +4 -4 -Shift", "+Shift +4 -4 -Shift"},
    {"intl", 51, "+T -T", "+T -T", "+T -T", "+Shift +5 -5 -Shift", "+Shift +5 -5 -Shift"},
    {"intl", 52, "+Y -Y", "+Y -Y", "+Y -Y", "+Shift +6 -6 -Shift +Space -Space", "+Shift +6 -6 -Shift +Space -Space"},
    {"intl", 53, "+U -U", "+U -U", "+U -U", "+Shift +7 -7 -Shift", "+Shift +7 -7 -Shift"},
    {"intl", 54, "+I -I", "+I -I", "+I -I", "+Shift +8 -8 -Shift", "+Shift +8 -8 -Shift"},
    {"intl", 55, "+O -O", "+O -O", "+O -O", "+Shift +9 -9 -Shift", "+Shift +9 -9 -Shift"},
    {"intl", 56, "+P -P", "+P -P", "+P -P", "+Shift +0 -0 -Shift", "+Shift +0 -0 -Shift"},
    {"intl", 63, "+A -A", "+A -A", "+A -A", "+Oem7 -Oem7 +Space -Space", "+Oem7 -Oem7 +Space -Space"},
    {"intl", 64, "+S -S", "+S -S", "+S -S", "+Oem3 -Oem3 +Space -Space", "+Oem3 -Oem3 +Space -Space"},
    {"intl", 65, "+D -D", "+D -D", "+D -D", "+Shift +Oem4 -Oem4 -Shift", "+Shift +Oem4 -Oem4 -Shift"},
    {"intl", 66, "+F -F", "+F -F", "+F -F", "+Shift +Oem6 -Oem6 -Shift", "+Shift +Oem6 -Oem6 -Shift"},
    {"intl", 67, "+G -G", "+G -G", "+G -G", "+Oem4 -Oem4", "+Oem4 -Oem4"},
    {"intl", 68, "+H -H", "+H -H", "+H -H", "+Oem6 -Oem6", "+Oem6 -Oem6"},
    {"intl", 69, "+J -J", "+J -J", "+J -J", "+Shift +Oem1 -Oem1 -Shift", "+Shift +Oem1 -Oem1 -Shift"},
    {"intl", 70, "+K -K", "+K -K", "+K -K", "+Oem1 -Oem1", "+Oem1 -Oem1"},
    {"intl", 71, "+L -L", "+L -L", "+L -L", "+Shift +Oem7 -Oem7 -Shift +Space -Space",
     "+Shift +Oem7 -Oem7 -Shift +Space -Space"},
    {"intl", 72, "+OemPlus -OemPlus", "+OemPlus -OemPlus", "+Shift +OemPlus -OemPlus -Shift",
     "+Shift +OemPlus -OemPlus -Shift", "+Shift +OemPlus -OemPlus -Shift"},
    {"intl", 79, "+Z -Z", "+Z -Z", "+Z -Z", "+Oem5 -Oem5", "+Oem5 -Oem5"},
    {"intl", 80, "+X -X", "+X -X", "+X -X", "+Shift +Period -Period -Shift", "+Shift +Period -Period -Shift"},
    {"intl", 81, "+C -C", "+C -C", "+C -C", "+Shift +Comma -Comma -Shift", "+Shift +Comma -Comma -Shift"},
    {"intl", 82, "+V -V", "+V -V", "+V -V", "+Comma -Comma", "+Comma -Comma"},
    {"intl", 83, "+B -B", "+B -B", "+B -B", "+Period -Period", "+Period -Period"},
    {"intl", 84, "+N -N", "+N -N", "+N -N", "+Shift +Oem2 -Oem2 -Shift", "+Shift +Oem2 -Oem2 -Shift"},
    {"intl", 85, "+M -M", "+M -M", "+M -M", "+Oem2 -Oem2", "+Oem2 -Oem2"},
    {"intl", 86, "+Minus -Minus", "+Minus -Minus", "+Shift +Minus -Minus -Shift", "+Shift +Minus -Minus -Shift",
     "+Shift +Minus -Minus -Shift"},
    {"de", 47, "+Q -Q", "+Q -Q", "+Q -Q", "+Shift +1 -1 -Shift", "+Shift +1 -1 -Shift"},
    {"de", 48, "+W -W", "+W -W", "+W -W", "+Ctrl +Alt +Q -Q -Alt -Ctrl", "+Ctrl +Alt +Q -Q -Alt -Ctrl"},
    {"de", 49, "+E -E", "+E -E", "+E -E", "+Oem2 -Oem2", "+Oem2 -Oem2"},
    {"de", 50, "+R -R", "+R -R", "+R -R", "+Shift +4 -4 -Shift", "+Shift +4 -4 -Shift"},
    {"de", 51, "+T -T", "+T -T", "+T -T", "+Shift +5 -5 -Shift", "+Shift +5 -5 -Shift"},
    {"de", 52, "+Y -Y", "+Y -Y", "+Y -Y", "+Oem5 -Oem5 +Space -Space", "+Oem5 -Oem5 +Space -Space"},
    {"de", 53, "+U -U", "+U -U", "+U -U", "+Shift +6 -6 -Shift", "+Shift +6 -6 -Shift"},
    {"de", 54, "+I -I", "+I -I", "+I -I", "+Shift +OemPlus -OemPlus -Shift", "+Shift +OemPlus -OemPlus -Shift"},
    {"de", 55, "+O -O", "+O -O", "+O -O", "+Shift +8 -8 -Shift", "+Shift +8 -8 -Shift"},
    {"de", 56, "+P -P", "+P -P", "+P -P", "+Shift +9 -9 -Shift", "+Shift +9 -9 -Shift"},
    {"de", 63, "+A -A", "+A -A", "+A -A", "+Shift +Oem2 -Oem2 -Shift", "+Shift +Oem2 -Oem2 -Shift"},
    {"de", 64, "+S -S", "+S -S", "+S -S", "+Shift +Oem6 -Oem6 -Shift +Space -Space",
     "+Shift +Oem6 -Oem6 -Shift +Space -Space"},
    {"de", 65, "+D -D", "+D -D", "+D -D", "+Ctrl +Alt +7 -7 -Alt -Ctrl", "+Ctrl +Alt +7 -7 -Alt -Ctrl"},
    {"de", 66, "+F -F", "+F -F", "+F -F", "+Ctrl +Alt +0 -0 -Alt -Ctrl", "+Ctrl +Alt +0 -0 -Alt -Ctrl"},
    {"de", 67, "+G -G", "+G -G", "+G -G", "+Ctrl +Alt +8 -8 -Alt -Ctrl", "+Ctrl +Alt +8 -8 -Alt -Ctrl"},
    {"de", 68, "+H -H", "+H -H", "+H -H", "+Ctrl +Alt +9 -9 -Alt -Ctrl", "+Ctrl +Alt +9 -9 -Alt -Ctrl"},
    {"de", 69, "+J -J", "+J -J", "+J -J", "+Shift +Period -Period -Shift", "+Shift +Period -Period -Shift"},
    {"de", 70, "+K -K", "+K -K", "+K -K", "+Shift +Comma -Comma -Shift", "+Shift +Comma -Comma -Shift"},
    {"de", 71, "+L -L", "+L -L", "+L -L", "+Shift +2 -2 -Shift", "+Shift +2 -2 -Shift"},
    {"de", 72, "+Shift +0 -0 -Shift", "-Shift +OemPlus -OemPlus +Shift", "+OemPlus -OemPlus", "+OemPlus -OemPlus",
     "+OemPlus -OemPlus"},
    {"de", 79, "+Z -Z", "+Z -Z", "+Z -Z", "+Ctrl +Alt +Oem4 -Oem4 -Alt -Ctrl", "+Ctrl +Alt +Oem4 -Oem4 -Alt -Ctrl"},
    {"de", 80, "+X -X", "+X -X", "+X -X", "+Shift +Oem102 -Oem102 -Shift", "+Shift +Oem102 -Oem102 -Shift"},
    {"de", 81, "+C -C", "+C -C", "+C -C", "+Oem102 -Oem102", "+Oem102 -Oem102"},
    {"de", 82, "+V -V", "+V -V", "+V -V", "+Comma -Comma", "+Comma -Comma"},
    {"de", 83, "+B -B", "+B -B", "+B -B", "+Period -Period", "+Period -Period"},
    {"de", 84, "+N -N", "+N -N", "+N -N", "+Shift +Oem4 -Oem4 -Shift", "+Shift +Oem4 -Oem4 -Shift"},
    {"de", 85, "+M -M", "+M -M", "+M -M", "+Shift +7 -7 -Shift", "+Shift +7 -7 -Shift"},
    {"de", 86, "+Minus -Minus", "+Minus -Minus", "+Shift +Minus -Minus -Shift", "+Shift +Minus -Minus -Shift",
     "+Shift +Minus -Minus -Shift"},
    {"fr", 47, "+Q -Q", "+Q -Q", "+Q -Q", "+vkDF/35 -vkDF/35", "+vkDF/35 -vkDF/35"},
    {"fr", 48, "+W -W", "+W -W", "+W -W", "+Ctrl +Alt +0 -0 -Alt -Ctrl", "+Ctrl +Alt +0 -0 -Alt -Ctrl"},
    {"fr", 49, "+E -E", "+E -E", "+E -E", "+Ctrl +Alt +3 -3 -Alt -Ctrl", "+Ctrl +Alt +3 -3 -Alt -Ctrl"},
    {"fr", 50, "+R -R", "+R -R", "+R -R", "+Oem1 -Oem1", "+Oem1 -Oem1"},
    {"fr", 51, "+T -T", "+T -T", "+T -T", "+Shift +Oem3 -Oem3 -Shift", "+Shift +Oem3 -Oem3 -Shift"},
    {"fr", 52, "+Y -Y", "+Y -Y", "+Y -Y", "+Ctrl +Alt +9 -9 -Alt -Ctrl", "+Ctrl +Alt +9 -9 -Alt -Ctrl"},
    {"fr", 53, "+U -U", "+U -U", "+U -U", "+1 -1", "+Shift +1 -1 -Shift"},
    {"fr", 54, "+I -I", "+I -I", "+I -I", "+Oem5 -Oem5", "+Oem5 -Oem5"},
    {"fr", 55, "+O -O", "+O -O", "+O -O", "+5 -5", "+Shift +5 -5 -Shift"},
    {"fr", 56, "+P -P", "+P -P", "+P -P", "+Oem4 -Oem4", "+Oem4 -Oem4"},
    {"fr", 63, "+A -A", "+A -A", "+A -A", "+4 -4", "+Shift +4 -4 -Shift"},
    {"fr", 64, "+S -S", "+S -S", "+S -S", "+Ctrl +Alt +7 -7 -Alt -Ctrl +Space -Space",
     "+Ctrl +Alt +7 -7 -Alt -Ctrl +Space -Space"},
    {"fr", 65, "+D -D", "+D -D", "+D -D", "+Ctrl +Alt +4 -4 -Alt -Ctrl", "+Ctrl +Alt +4 -4 -Alt -Ctrl"},
    {"fr", 66, "+F -F", "+F -F", "+F -F", "+Ctrl +Alt +OemPlus -OemPlus -Alt -Ctrl",
     "+Ctrl +Alt +OemPlus -OemPlus -Alt -Ctrl"},
    {"fr", 67, "+G -G", "+G -G", "+G -G", "+Ctrl +Alt +5 -5 -Alt -Ctrl", "+Ctrl +Alt +5 -5 -Alt -Ctrl"},
    {"fr", 68, "+H -H", "+H -H", "+H -H", "+Ctrl +Alt +Oem4 -Oem4 -Alt -Ctrl", "+Ctrl +Alt +Oem4 -Oem4 -Alt -Ctrl"},
    {"fr", 69, "+J -J", "+J -J", "+J -J", "+Oem2 -Oem2", "+Oem2 -Oem2"},
    {"fr", 70, "+K -K", "+K -K", "+K -K", "+Period -Period", "+Period -Period"},
    {"fr", 71, "+L -L", "+L -L", "+L -L", "+3 -3", "+Shift +3 -3 -Shift"},
    {"fr", 72, "+OemPlus -OemPlus", "+OemPlus -OemPlus", "+Shift +OemPlus -OemPlus -Shift",
     "+Shift +OemPlus -OemPlus -Shift", "+Shift +OemPlus -OemPlus -Shift"},
    {"fr", 79, "+Z -Z", "+Z -Z", "+Z -Z", "+Ctrl +Alt +8 -8 -Alt -Ctrl", "+Ctrl +Alt +8 -8 -Alt -Ctrl"},
    {"fr", 80, "+X -X", "+X -X", "+X -X", "+Shift +Oem102 -Oem102 -Shift", "+Shift +Oem102 -Oem102 -Shift"},
    {"fr", 81, "+C -C", "+C -C", "+C -C", "+Oem102 -Oem102", "+Oem102 -Oem102"},
    {"fr", 82, "+V -V", "+V -V", "+V -V", "+Comma -Comma", "+Comma -Comma"},
    {"fr", 83, "+B -B", "+B -B", "+B -B", "+Shift +Period -Period -Shift", "+Shift +Period -Period -Shift"},
    {"fr", 84, "+N -N", "+N -N", "+N -N", "+Shift +Comma -Comma -Shift", "+Shift +Comma -Comma -Shift"},
    {"fr", 85, "+M -M", "+M -M", "+M -M", "+Shift +Oem2 -Oem2 -Shift", "+Shift +Oem2 -Oem2 -Shift"},
    {"fr", 86, "+6 -6", "-Shift +8 -8 +Shift", "+Shift +8 -8 -Shift", "+8 -8", "+Shift +8 -8 -Shift"},
    {"ru", 47, "+chr71 -chr71", "+chr51 -chr51", "+chr51 -chr51", "+Shift +1 -1 -Shift", "+Shift +1 -1 -Shift"},
    {"ru", 48, "+chr77 -chr77", "+chr57 -chr57", "+chr57 -chr57", "+chr40 -chr40", "+chr40 -chr40"},
    {"ru", 49, "+chr65 -chr65", "+chr45 -chr45", "+chr45 -chr45", "+chr23 -chr23", "+chr23 -chr23"},
    {"ru", 50, "+chr72 -chr72", "+chr52 -chr52", "+chr52 -chr52", "+chr24 -chr24", "+chr24 -chr24"},
    {"ru", 51, "+chr74 -chr74", "+chr54 -chr54", "+chr54 -chr54", "+Shift +5 -5 -Shift", "+Shift +5 -5 -Shift"},
    {"ru", 52, "+chr79 -chr79", "+chr59 -chr59", "+chr59 -chr59", "+chr5E -chr5E", "+chr5E -chr5E"},
    {"ru", 53, "+chr75 -chr75", "+chr55 -chr55", "+chr55 -chr55", "+chr26 -chr26", "+chr26 -chr26"},
    {"ru", 54, "+chr69 -chr69", "+chr49 -chr49", "+chr49 -chr49", "+Shift +8 -8 -Shift", "+Shift +8 -8 -Shift"},
    {"ru", 55, "+chr6F -chr6F", "+chr4F -chr4F", "+chr4F -chr4F", "+Shift +9 -9 -Shift", "+Shift +9 -9 -Shift"},
    {"ru", 56, "+chr70 -chr70", "+chr50 -chr50", "+chr50 -chr50", "+Shift +0 -0 -Shift", "+Shift +0 -0 -Shift"},
    {"ru", 63, "+chr61 -chr61", "+chr41 -chr41", "+chr41 -chr41", "+chr27 -chr27", "+chr27 -chr27"},
    {"ru", 64, "+chr73 -chr73", "+chr53 -chr53", "+chr53 -chr53", "+chr60 -chr60", "+chr60 -chr60"},
    {"ru", 65, "+chr64 -chr64", "+chr44 -chr44", "+chr44 -chr44", "+chr7B -chr7B", "+chr7B -chr7B"},
    {"ru", 66, "+chr66 -chr66", "+chr46 -chr46", "+chr46 -chr46", "+chr7D -chr7D", "+chr7D -chr7D"},
    {"ru", 67, "+chr67 -chr67", "+chr47 -chr47", "+chr47 -chr47", "+chr5B -chr5B", "+chr5B -chr5B"},
    {"ru", 68, "+chr68 -chr68", "+chr48 -chr48", "+chr48 -chr48", "+chr5D -chr5D", "+chr5D -chr5D"},
    {"ru", 69, "+chr6A -chr6A", "+chr4A -chr4A", "+chr4A -chr4A", "+Shift +6 -6 -Shift", "+Shift +6 -6 -Shift"},
    {"ru", 70, "+chr6B -chr6B", "+chr4B -chr4B", "+chr4B -chr4B", "+Shift +4 -4 -Shift", "+Shift +4 -4 -Shift"},
    {"ru", 71, "+chr6C -chr6C", "+chr4C -chr4C", "+chr4C -chr4C", "+Shift +2 -2 -Shift", "+Shift +2 -2 -Shift"},
    {"ru", 72, "+OemPlus -OemPlus", "+OemPlus -OemPlus", "+Shift +OemPlus -OemPlus -Shift",
     "+Shift +OemPlus -OemPlus -Shift", "+Shift +OemPlus -OemPlus -Shift"},
    {"ru", 79, "+chr7A -chr7A", "+chr5A -chr5A", "+chr5A -chr5A", "+Oem5 -Oem5", "+Oem5 -Oem5"},
    {"ru", 80, "+chr78 -chr78", "+chr58 -chr58", "+chr58 -chr58", "+chr3E -chr3E", "+chr3E -chr3E"},
    {"ru", 81, "+chr63 -chr63", "+chr43 -chr43", "+chr43 -chr43", "+chr3C -chr3C", "+chr3C -chr3C"},
    {"ru", 82, "+chr76 -chr76", "+chr56 -chr56", "+chr56 -chr56", "+Shift +Oem2 -Oem2 -Shift",
     "+Shift +Oem2 -Oem2 -Shift"},
    {"ru", 83, "+chr62 -chr62", "+chr42 -chr42", "+chr42 -chr42", "+Oem2 -Oem2", "+Oem2 -Oem2"},
    {"ru", 84, "+chr6E -chr6E", "+chr4E -chr4E", "+chr4E -chr4E", "+Shift +7 -7 -Shift", "+Shift +7 -7 -Shift"},
    {"ru", 85, "+chr6D -chr6D", "+chr4D -chr4D", "+chr4D -chr4D", "+Shift +Oem5 -Oem5 -Shift",
     "+Shift +Oem5 -Oem5 -Shift"},
    {"ru", 86, "+Minus -Minus", "+Minus -Minus", "+Shift +Minus -Minus -Shift", "+Shift +Minus -Minus -Shift",
     "+Shift +Minus -Minus -Shift"},
};

// Holds no state, because CheckContext builds a harness for each context; a latch or a held Shift
// cannot pass from one column's check to the next.
class CharacterCodes : public ::testing::TestWithParam<LayoutRow> {};

// Runs one column of a row. The context is given apart from the layout, because symbol mode is no
// setup word: it is reached through the events, and the context then holds only "caps" or nothing.
void CheckContext(const LayoutRow& row, const char* context, const std::string& events, const char* records) {
    KeyHarness harness;
    // For the German row with Caps Lock this gives "de caps". The layout has to be in place before
    // the events run, since the same code sends different keys on different layouts.
    harness.Setup(std::string(row.layout) + " " + context);
    harness.Run(events);
    // The layout comes from the harness and not from a constant, because the expected scan codes
    // have to match the layout under test; with the US layout's codes the German Y and Z rows
    // would fail. The message names the context, since all five checks of a row run inside one
    // test.
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected(records, harness.Layout()))
        << row.layout << " code " << row.code << " " << context << ": " << events;
}

// The five checks are independent and use non-fatal expectations, so one wrong column does not
// hide the others. Num Lock stays off throughout, which makes no difference for these codes: in
// the code table, each of them has "=" for Num Lock off.
TEST_P(CharacterCodes, TypeTheirCharacter) {
    const LayoutRow& row = GetParam();
    const std::string code = std::to_string(row.code);
    // Press and release go together because some records come only at the end, and the symbol
    // latch needs the release to finish. Code 72 gives "+72 -72".
    const std::string tap = "+" + code + " -" + code;
    CheckContext(row, "", tap, row.plain);
    // This Shift comes from the setup and not from the shift latch, so nothing lets it up after
    // the key. A latched Shift would add a -Shift at the end, which the column does not have.
    CheckContext(row, "shift", tap, row.shift);
    // The lock is on from the setup, so no Caps record appears in the expected text.
    CheckContext(row, "caps", tap, row.caps);
    // The tap takes the symbol latch from Idle through Held to Latched, and the tested key's press
    // finds it engaged. Code 48 on the German layout runs "+57 -57 +48 -48" and yields the at sign
    // in place of W.
    CheckContext(row, "", "+57 -57 " + tap, row.symbol);
    // Combines the two: the same events as the symbol check, with the lock on from the start. It
    // is the one check that tells whether a symbol's Shift is chosen with the lock in mind.
    CheckContext(row, "caps", "+57 -57 " + tap, row.capsSymbol);
}

// One instance for each row, named by the function at the end. GoogleTest accepts only letters,
// digits and underscores in such a name and refuses duplicates, so a second row for the same
// layout and code would stop the program from running its tests.
INSTANTIATE_TEST_SUITE_P(Layouts, CharacterCodes, ::testing::ValuesIn(kRows), [](const auto& info) {
    // The German row for code 72 becomes "deCode72". The first operand is made a std::string
    // because two character pointers cannot be joined with a plus.
    return std::string(info.param.layout) + "Code" + std::to_string(info.param.code);
});

}  // namespace
}  // namespace zel::test
