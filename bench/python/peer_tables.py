"""The peers' tables as the benchmarks here make them: a tantivy index of ids and texts, and a
LanceDB table of ids, texts and vectors with its full-text index. Benchmark-only: the peers are
installed by peer.sh, never by the module's own setup."""
import os


def tantivy_text_index(path=None, stored=True):
    """A tantivy index with an integer "id" and a "text" field, in `path` (made here) or in memory."""
    import tantivy
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=True)
    builder.add_text_field("text", stored=stored)
    if path is None:
        return tantivy.Index(builder.build())
    os.makedirs(path)
    return tantivy.Index(builder.build(), path=path)


def lancedb_hybrid_table(folder, texts, vectors):
    """A LanceDB table "docs" (id, text, vector) in `folder`/peer.lance, with a full-text index."""
    import lancedb
    import pyarrow as pa
    from lancedb.index import FTS
    db = lancedb.connect(os.path.join(folder, "peer.lance"))
    docs = db.create_table("docs", pa.table({
        "id": pa.array(range(len(texts)), pa.int64()), "text": texts,
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), vectors.shape[1])}))
    docs.create_index("text", config=FTS())
    return docs
