/*
 * Holds a fixed table of category suggestions and compares it by name with the categories stored
 * in the database. count_missing_suggestions only reports how many entries are absent, while
 * import_suggested_categories inserts those in one transaction and then has the auto-tagger's
 * keywords reloaded. Both take the stored names from category_names, so they agree on what counts
 * as missing. In the table, the keywords of an entry are one comma-separated text, the form in
 * which the categories table stores them.
 */
#include "routes/tags/suggested_categories.h"

#include <string>
#include <unordered_set>

#include "core/database.h"
#include "scanner/auto_tagger/keyword_map.h"

namespace routes::tags {

// Icons with U+FE0F carry it as part of the stored text.
const std::array<SuggestedCategory, 30> SUGGESTED_CATEGORIES = {{
    {"Halterungen", "\U0001F517", "mount,holder,bracket,halter,clip"},
    {"Organizer", "\U0001F5C4\uFE0F", "organizer,sorter,tray,box,aufbewahrung"},
    {"Spielzeug", "\U0001F3B2", "toy,spielzeug,game,spiel,puzzle"},
    {"Schmuck", "\U0001F48D", "ring,pendant,earring,schmuck,anh\u00e4nger"},
    {"K\u00fcche", "\U0001F37D\uFE0F", "kitchen,k\u00fcche,utensil,l\u00f6ffel,gabel"},
    {"Garten", "\U0001F331", "garden,garten,plant,pflanze,topf"},
    {"Modellbau", "\u2708\uFE0F", "model,modell,flugzeug,schiff,eisenbahn"},
    {"Cosplay", "\U0001F3AD", "cosplay,helmet,helm,armor,r\u00fcstung,mask"},
    {"Architektur", "\U0001F3DB\uFE0F", "building,geb\u00e4ude,haus,architektur,bridge"},
    {"Fahrzeuge", "\U0001F697", "car,auto,truck,vehicle,fahrzeug,rad"},
    {"Robotik", "\U0001F916", "robot,servo,motor,arm,roboter,gripper"},
    {"Beleuchtung", "\U0001F4A1", "lamp,lampe,light,licht,shade,schirm"},
    {"Handyh\u00fcllen", "\U0001F4F1", "phone,case,h\u00fclle,handy,stand,dock"},
    {"Kabelmanagement", "\U0001F50C", "cable,kabel,clip,organizer,grommet"},
    {"M\u00f6bel", "\U0001FA91", "furniture,m\u00f6bel,regal,shelf,hook,haken"},
    {"Vasen", "\U0001F3FA", "vase,planter,topf,gef\u00e4ss,blume"},
    {"Scharniere", "\U0001F4D0", "hinge,scharnier,joint,gelenk,print-in-place"},
    {"L\u00fcfter & K\u00fchlung", "\U0001F300",
     "fan,l\u00fcfter,duct,shroud,cooling,k\u00fchlung"},
    {"3D-Drucker Upgrades", "\U0001F5A8\uFE0F", "printer,drucker,upgrade,mod,spool,filament"},
    {"Tabletop Gaming", "\u2694\uFE0F", "miniature,mini,terrain,dungeon,dnd,warhammer"},
    {"Musikinstrumente", "\U0001F3B5", "instrument,musik,guitar,fl\u00f6te,pick"},
    {"Sport & Fitness", "\u26BD", "sport,fitness,gym,halter,clip,timer"},
    {"B\u00fcro", "\U0001F58A\uFE0F", "office,b\u00fcro,stift,pen,desk,schreibtisch"},
    {"Weihnachten", "\U0001F384", "christmas,weihnacht,ornament,stern,schneeflocke"},
    {"Halloween", "\U0001F383", "halloween,skull,ghost,pumpkin,k\u00fcrbis,spider"},
    {"Ostern", "\U0001F423", "easter,ostern,ei,hase,bunny,nest"},
    {"Haustiere", "\U0001F43E", "pet,haustier,hund,katze,napf,futterstation"},
    {"Badezimmer", "\U0001F6BF", "bathroom,bad,seife,halter,dusche,haken"},
    {"Elektro-Geh\u00e4use", "\u26A1", "electronics,elektronik,pcb,arduino,raspberry,esp32"},
    {"Zahnr\u00e4der & Getriebe", "\u26D3\uFE0F",
     "gear,zahnrad,getriebe,worm,herringbone,planetary"},
}};

namespace {

using core::database::Connection;

// Names are compared exactly, capitals included: a category "vasen" does not hide the suggestion
// "Vasen".
std::unordered_set<std::string> category_names(Connection& conn) {
    std::unordered_set<std::string> names;
    for (const auto& row : conn.execute("SELECT name FROM categories")) {
        names.insert(row[0].as_text());
    }
    return names;
}

}  // namespace

std::int64_t count_missing_suggestions() {
    // The session is over once the names are collected; the comparison below works on this set
    // alone.
    const auto names = core::database::db_session(category_names);
    std::int64_t missing = 0;
    for (const SuggestedCategory& entry : SUGGESTED_CATEGORIES) {
        // The set is keyed by std::string, so the entry's name is converted for the lookup.
        if (!names.contains(std::string(entry.name))) ++missing;
    }
    return missing;
}

// Adds categories only and links no files to them. With 28 of the 30 names present it inserts 2
// and returns 2; a second call returns 0.
std::int64_t import_suggested_categories() {
    const std::int64_t added = core::database::db_session([](Connection& conn) {
        // Read in the same session as the inserts. The set is not extended in the loop, so the
        // names in the table must differ from one another.
        const auto names = category_names(conn);
        std::int64_t inserted = 0;
        for (const SuggestedCategory& entry : SUGGESTED_CATEGORIES) {
            // Only the name decides. A category whose icon or keywords the user has changed is
            // left alone, whereas a renamed one counts as missing and its suggestion is inserted
            // again.
            if (names.contains(std::string(entry.name))) continue;
            conn.execute("INSERT INTO categories (name, icon, keywords) VALUES (?, ?, ?)",
                         {entry.name, entry.icon, entry.keywords});
            ++inserted;
        }
        // One commit for all entries: if an insert throws, this line is not reached for the
        // earlier ones either.
        conn.commit();
        return inserted;
    });
    // Runs after the commit, and only when rows were added; otherwise the keywords are as before.
    if (added > 0) scanner::auto_tagger::reload_keywords();
    return added;
}

}  // namespace routes::tags
