"""Writes examples/corpus/passages.jsonl: the demo's corpus of short passages.

Every passage is made here from our own sentence templates and word lists (nothing is read from
anywhere else): a topic, a year and two or three sentences built from that topic's words. The
output is fixed by the seed, so running this again rewrites the same file.

    python3 examples/make_corpus.py [count]
"""

from __future__ import annotations

import json
import pathlib
import random
import sys

SEED = 20240611
DEFAULT_COUNT = 304
VECTOR_DIM = 1024  # as in demo.py: passages must have distinct proxy vectors

TOPICS: dict[str, dict[str, list[str]]] = {
    "astronomy": {
        "who": ["the observatory staff", "a night assistant", "two amateur observers",
                "the survey team", "a visiting student", "the comet hunters of the valley",
                "an instrument maker", "the radio group"],
        "did": ["measured the parallax of", "photographed", "timed the transit of",
                "catalogued", "tracked the orbit of", "recorded the spectrum of",
                "searched the sky for", "mapped the brightness of"],
        "what": ["a faint comet", "the ringed planet", "a double star", "a variable star",
                 "the spiral nebula", "a bright meteor shower", "the lunar craters",
                 "a distant quasar", "the red dwarf near the pole", "an eclipsing binary"],
        "where": ["the hilltop dome", "the desert plateau", "the old refractor house",
                  "a mountain station", "the coastal radio field", "the university roof"],
        "then": ["the telescope mirror had to be cooled for hours",
                 "clouds closed in before the last plate was exposed",
                 "the clock drive slipped twice during the night",
                 "the results were sent to a star catalogue",
                 "the orbit turned out to be strongly elliptical",
                 "a second exposure confirmed the faint halo"],
    },
    "cooking": {
        "who": ["the village baker", "a ship's cook", "the inn kitchen", "three sisters",
                "a market vendor", "the school canteen", "a travelling chef",
                "the monastery brothers"],
        "did": ["slowly braised", "baked", "smoked", "fermented", "roasted", "simmered",
                "pickled", "glazed"],
        "what": ["rye bread with caraway", "a lamb stew", "river trout", "sour cabbage",
                 "a honey cake", "barley soup", "plum dumplings", "spiced lentils",
                 "goat cheese", "a pastry of almonds and pears"],
        "where": ["a wood-fired oven", "the harbour market", "a stone kitchen",
                  "the winter fair", "a farmhouse hearth", "the railway station buffet"],
        "then": ["the recipe was written down on the back of a calendar",
                 "salt and pepper were added only at the very end",
                 "the dough rested overnight in a cool cellar",
                 "guests asked for the spice mixture every season",
                 "the broth was skimmed again and again",
                 "the crust came out dark and crackling",
                 "everything was smoked over beech wood first",
                 "the jars fermented for six weeks in the cellar"],
    },
    "gardening": {
        "who": ["an allotment keeper", "the head gardener", "a rose grower",
                "the seed society", "a retired teacher", "the parish volunteers",
                "an orchard family", "the botanic garden crew"],
        "did": ["pruned", "grafted", "sowed", "mulched", "divided", "watered by hand",
                "planted out", "protected from frost"],
        "what": ["the apple trees", "climbing roses", "a bed of tomatoes", "young leeks",
                 "the herb border", "old pear varieties", "sweet peas", "the asparagus crowns",
                 "potato seedlings", "a hedge of hornbeam"],
        "where": ["the walled garden", "a south-facing slope", "the greenhouse",
                  "a raised bed of compost", "the cottage orchard", "the community plot"],
        "then": ["the compost heap was turned every second week",
                 "slugs were kept away with copper rings",
                 "the harvest filled forty baskets",
                 "late frost blackened the first blossoms",
                 "rainwater was collected in oak barrels",
                 "the soil was tested for lime and nitrogen"],
    },
    "sailing": {
        "who": ["the schooner crew", "a lone sailor", "the harbour pilot",
                "two fishermen", "the regatta committee", "a coastal trader",
                "the lifeboat volunteers", "the ferry master"],
        "did": ["reefed the mainsail of", "navigated", "repaired the rigging of",
                "anchored", "raced", "towed", "caulked the hull of", "steered"],
        "what": ["a two-masted ketch", "the cargo sloop", "a wooden dinghy",
                 "the pilot cutter", "an old clipper", "the fishing smack",
                 "a narrow catamaran", "the lighthouse tender"],
        "where": ["the tidal estuary", "a rocky headland", "the northern strait",
                  "the sandbanks", "a sheltered cove", "the open channel"],
        "then": ["the wind backed to the west before dawn",
                 "the compass was checked against the stars",
                 "a gale forced them to heave to for a day",
                 "the logbook noted every change of tide",
                 "fog hid the buoys for most of the passage",
                 "the anchor dragged in the soft mud"],
    },
    "music": {
        "who": ["the town brass band", "a string quartet", "the cathedral choir",
                "a young pianist", "the folk fiddlers", "an organ builder",
                "the conservatory orchestra", "a jazz trio"],
        "did": ["rehearsed", "performed", "recorded", "composed", "transcribed",
                "arranged", "tuned", "revived"],
        "what": ["a slow waltz", "the cello sonata", "a set of dance tunes",
                 "an evening hymn", "the symphony in minor key", "old sea shanties",
                 "a march for the harvest festival", "a lullaby in three voices"],
        "where": ["the concert hall", "a village church", "the bandstand in the park",
                  "a radio studio", "the riverside tavern", "the opera house"],
        "then": ["the audience demanded the last movement twice",
                 "the violins were tuned a little sharp for the cold room",
                 "the score was copied by hand for every player",
                 "the drummer kept time with a borrowed metronome",
                 "the melody was later sung in every school",
                 "the recording was pressed on shellac discs"],
    },
    "architecture": {
        "who": ["the city architect", "a stonemason guild", "the railway company",
                "a young engineer", "the restoration trust", "the builders' cooperative",
                "a bridge designer", "the parish council"],
        "did": ["designed", "restored", "reinforced", "surveyed", "rebuilt",
                "extended", "roofed", "drew the plans for"],
        "what": ["a brick viaduct", "the covered market", "a timber-framed hall",
                 "the stone lighthouse", "an iron footbridge", "the town library",
                 "a domed reading room", "the clock tower"],
        "where": ["the river bank", "the old quarter", "a steep hillside",
                  "the main square", "the harbour wall", "the edge of the moor"],
        "then": ["the arches were set on oak piles driven into clay",
                 "the facade was faced with local sandstone",
                 "cast iron columns carried the upper gallery",
                 "the roof trusses were pegged without nails",
                 "the foundations were checked after every flood",
                 "the windows were glazed with hand-blown glass"],
    },
    "geology": {
        "who": ["the field geologists", "a quarry foreman", "the mapping survey",
                "a fossil collector", "the mining school", "a cave explorer",
                "the volcano watchers", "a glacier team"],
        "did": ["sampled", "mapped", "drilled into", "dated", "described",
                "measured the tilt of", "excavated", "traced"],
        "what": ["the limestone beds", "a basalt dyke", "layers of red sandstone",
                 "the granite intrusion", "a seam of coal", "ammonite shells",
                 "the glacial moraine", "a fault line", "volcanic ash deposits",
                 "quartz veins"],
        "where": ["the sea cliffs", "an abandoned quarry", "the river gorge",
                  "a high pass", "the chalk downs", "the slate valley"],
        "then": ["the strata dipped steeply toward the sea",
                 "the samples were sliced thin for the microscope",
                 "the fossils pointed to a warm shallow sea",
                 "the fault had moved several metres in one quake",
                 "the ash layer gave a firm date for the sequence",
                 "meltwater had carved channels through the gravel"],
    },
    "beekeeping": {
        "who": ["the beekeeper", "a honey cooperative", "two schoolchildren",
                "the heather farmer", "the apiary society", "a queen breeder",
                "the orchard keeper", "a wax chandler"],
        "did": ["inspected", "moved", "fed sugar syrup to", "split", "requeened",
                "wintered", "smoked and opened", "weighed"],
        "what": ["the straw skeps", "a strong colony", "the wooden hives",
                 "a late swarm", "the observation hive", "the nucleus boxes",
                 "the heather hives", "a gentle black strain of bees"],
        "where": ["the lime tree avenue", "the heather moor", "a clover meadow",
                  "the orchard edge", "the monastery garden", "a sunny bank"],
        "then": ["the honey was extracted and strained through linen",
                 "the wax was rendered into candles",
                 "varroa mites were counted on a sticky board",
                 "the colony swarmed before the clover flowered",
                 "the bees clustered tightly through the frost",
                 "the heather honey set too thick to spin"],
    },
}

TOPIC_SHARES = {"astronomy": 14, "cooking": 12, "sailing": 11, "gardening": 10, "music": 9,
                "architecture": 8, "geology": 7, "beekeeping": 6}

OPENINGS = [
    "In {year}, {who} {did} {what} at {where}.",
    "During the summer of {year}, {who} {did} {what} near {where}.",
    "Records from {where} say that in {year} {who} {did} {what}.",
    "{Who} {did} {what} at {where} in the spring of {year}.",
    "One autumn in {year}, {who} {did} {what} beside {where}.",
]
MIDDLES = [
    "Later {who2} {did2} {what2} as well.",
    "The same season {who2} {did2} {what2}.",
    "A letter mentions that {who2} also {did2} {what2}.",
    "Soon after, {who2} {did2} {what2} at {where2}.",
]
CLOSINGS = [
    "By the end, {then}.",
    "It is remembered because {then}.",
    "Notes kept at the time add that {then}.",
    "{Then}.",
]


def _capital(text: str) -> str:
    return text[:1].upper() + text[1:]


def make_passage(rng: random.Random, topic: str) -> dict:
    words = TOPICS[topic]
    year = rng.randint(1850, 2024)
    fill = {
        "year": year,
        "who": rng.choice(words["who"]),
        "did": rng.choice(words["did"]),
        "what": rng.choice(words["what"]),
        "where": rng.choice(words["where"]),
        "who2": rng.choice(words["who"]),
        "did2": rng.choice(words["did"]),
        "what2": rng.choice(words["what"]),
        "where2": rng.choice(words["where"]),
        "then": rng.choice(words["then"]),
    }
    fill["Who"] = _capital(fill["who"])
    fill["Then"] = _capital(fill["then"])
    sentences = [rng.choice(OPENINGS)]
    if rng.random() < 0.6:
        sentences.append(rng.choice(MIDDLES))
    sentences.append(rng.choice(CLOSINGS))
    text = " ".join(s.format(**fill) for s in sentences)
    return {"text": text, "topic": topic, "year": year}


def make_corpus(count: int) -> list[dict]:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from proxy_embed import proxy_vector

    rng = random.Random(SEED)
    topics = sorted(TOPICS)
    # Uneven shares, so that facet counts and groups differ from topic to topic.
    shares = [TOPIC_SHARES[t] for t in topics]
    passages: list[dict] = []
    seen_vectors: set[tuple[float, ...]] = set()
    while len(passages) < count:
        passage = make_passage(rng, rng.choices(topics, shares)[0])
        # A passage whose vector equals an earlier one could tie with it in a dense search for
        # its own text; draw another instead.
        vector = tuple(proxy_vector(passage["text"], VECTOR_DIM))
        if vector in seen_vectors:
            continue
        seen_vectors.add(vector)
        passages.append(passage)
    return passages


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_COUNT
    out = pathlib.Path(__file__).resolve().parent / "corpus" / "passages.jsonl"
    out.parent.mkdir(parents=True, exist_ok=True)
    with out.open("w", encoding="utf-8", newline="\n") as f:
        for passage in make_corpus(count):
            f.write(json.dumps(passage, ensure_ascii=False) + "\n")
    print(f"wrote {count} passages to {out}")


if __name__ == "__main__":
    main()
