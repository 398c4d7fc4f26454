"""The registry on a real PostgreSQL server, and the registry's behaviour on both backends."""
import io
import json
import multiprocessing
import re
import sqlite3
import subprocess
import sys

import psycopg
import pytest
import quelvane
from click.testing import CliRunner

from quelvane_host import InputError, KeyFileError, Keys, Registry, RegistryError
from quelvane_host.cli import main
from quelvane_host.extras import install_line
from quelvane_host import excerpts
from quelvane_host.indexing import index_of, segmentation
from quelvane_host.storage import Identity, IndexEntries, masked, open_storage, signed
from quelvane_host.storage.postgres import SCHEMA_VERSION
from host.texts import ARTICLE, ESSAY, FILLER, NOTES, ZH_FERRY, ZH_LIBRARY

ZERO_WIDTH = re.compile("[\u200b\u200c\u200d\u2060]")


@pytest.fixture
def keys():
    return Keys.generate("test-repository")


@pytest.fixture(params=["sqlite", "postgres"])
def location(request, tmp_path):
    return str(tmp_path / "r.db") if request.param == "sqlite" else request.getfixturevalue("postgres_url")


@pytest.fixture
def registry(location, keys):
    with Registry.create(location, keys) as opened:
        yield opened


def test_each_kind_of_evidence_finds_its_publication(registry):
    article = registry.publish(ARTICLE, metadata={"title": "Ferry"})
    essay = registry.publish(ESSAY)
    notes = registry.publish(NOTES)
    [match] = registry.identify(article.published)
    assert (match.pointer, match.tier, match.publication.metadata) == (article.pointer, "BOUND", {"title": "Ferry"})
    assert match.evidence.found_by == ("watermark", "band keys", "excerpt index")
    [match] = registry.identify(ZERO_WIDTH.sub("", essay.published).replace("grandfather", "uncle"))
    assert match.pointer == essay.pointer and match.evidence.found_by[0] == "band keys"
    excerpt = NOTES[NOTES.index("The command that lists"):NOTES.index("which makes them")]
    [match] = registry.identify(FILLER + "\n\n" + excerpt)
    assert (match.pointer, match.evidence.found_by) == (notes.pointer, ("excerpt index",))
    assert registry.identify(FILLER) == []


def test_show_list_export_and_a_duplicate_pointer(registry, location, keys):
    first = registry.publish(ARTICLE, metadata={"title": "Ferry", "tags": ["river", "é"]})
    second = registry.publish(ESSAY, metadata={"title": 7})
    assert registry.show(first.pointer.upper()).published == first.published
    assert [(s.pointer, s.title, s.characters) for s in registry.list()] == [
        (first.pointer, "Ferry", len(ARTICLE)), (second.pointer, "7", len(ESSAY))]
    assert [s.pointer for s in registry.list(limit=1, offset=1)] == [second.pointer]
    exported = io.StringIO()
    assert registry.export_jsonl(exported) == 2
    lines = [json.loads(line) for line in exported.getvalue().splitlines()]
    assert lines[0]["metadata"] == {"title": "Ferry", "tags": ["river", "é"]} and len(lines[0]["envelopes"]) == 4
    stored = registry.show(first.pointer)
    with pytest.raises(RegistryError, match=f"pointer {first.pointer} is already stored"):
        registry.storage.put(stored, IndexEntries([1, 2], [(3, 4)]))
    assert registry.storage.count() == 2 and registry.storage.index_bytes() > 0
    assert registry.storage.schema_version() == SCHEMA_VERSION
    with pytest.raises(RegistryError, match="already"):
        Registry.create(location, keys)


def test_a_text_is_found_by_its_content_hash_also_in_a_registry_made_before_the_index(location, keys):
    with Registry.create(location, keys) as registry:
        first = registry.publish(ARTICLE)
        _as_version_1(location)
    with Registry.open(location, keys) as registry:
        assert registry.storage.schema_version() == SCHEMA_VERSION
        second = registry.publish(ARTICLE.replace("Tuesday", "Monday"))
        assert registry.published_as(first.published) == [first.pointer]
        assert registry.published_as("<p>" + ARTICLE.replace("\n\n", "</p><p>") + "</p>", format="html") == [
            first.pointer]
        assert registry.published_as(ARTICLE.replace("Tuesday", "Monday")) == [second.pointer]
        assert registry.published_as(ESSAY) == []


# What each schema version added, undone: a registry as an older quelvane left it.
_UNDONE = {
    6: (),  # derived the excerpt keys of texts in scripts without spaces again: no table changed
    5: ("DROP INDEX band_keys_by_publication", "DROP INDEX excerpt_keys_by_publication"),
    4: ("DROP TABLE manifests",),
    3: ("DROP TABLE deleted_publications", "ALTER TABLE publications DROP COLUMN withdrawn_reason",
        "ALTER TABLE publications DROP COLUMN withdrawn_at"),
    2: ("DROP INDEX publications_by_content_hash",),
}


def _as_version(location, version):
    for undone in range(SCHEMA_VERSION, version, -1):
        for statement in _UNDONE[undone]:
            _sql(location, statement)
    _sql(location, "UPDATE quelvane_meta SET value = ? WHERE name = 'schema_version'", str(version))


def _as_version_1(location):
    # What a registry written before the content hash index looked like.
    _as_version(location, 1)


def test_withdraw_and_delete_are_stored_and_survive_an_upgrade(location, keys):
    with Registry.create(location, keys) as registry:
        kept, withdrawn, deleted = (registry.publish(text) for text in (ARTICLE, ESSAY, NOTES))
        _as_version(location, 2)
    # A registry read only is never migrated: its owner upgrades it once.
    with pytest.raises(RegistryError, match="read-only"):
        open_storage(location, read_only=True)
    with Registry.open(location, keys) as registry:
        storage = registry.storage
        assert storage.schema_version() == SCHEMA_VERSION and storage.get(kept.pointer).withdrawal is None
        registry.withdraw(withdrawn.pointer, "  figures were\nwrong ")
        stored = storage.get(withdrawn.pointer)
        assert stored.withdrawal.reason == "figures were wrong" and storage.standing(withdrawn.pointer) == (
            True, stored.withdrawal)
        assert not storage.withdraw(withdrawn.pointer, stored.withdrawal)  # once only
        at = registry.delete(deleted.pointer)
        assert storage.get(deleted.pointer) is None and storage.deleted_at(deleted.pointer) == at
        assert storage.standing(deleted.pointer) == (False, None) and not storage.delete(deleted.pointer, at)
        # Its index entries went with it: its own words propose nothing any more.
        assert deleted.pointer not in {pointer for _, pointer in storage.band_pointers(quelvane.minhash_bands(NOTES))}
        assert storage.count() == 2
        exported = io.StringIO()
        registry.export_jsonl(exported)
        records = [json.loads(line) for line in exported.getvalue().splitlines()]
        assert [r["withdrawal"] for r in records] == [
            None, {"reason": "figures were wrong", "at": stored.withdrawal.at}]
def test_a_failed_write_leaves_nothing(postgres_url, keys):
    with Registry.create(postgres_url, keys) as registry:
        stored = registry.show(registry.publish(ARTICLE).pointer)
        fresh = type(stored)(**{**stored.__dict__, "pointer": "ab" * 16})
        # A word position beyond the column's range fails the last statement of the transaction.
        with pytest.raises(RegistryError, match="out of range"):
            registry.storage.put(fresh, IndexEntries([5, 2**64 - 1], [(9, 2**40)]))
        assert registry.storage.get(fresh.pointer) is None and registry.storage.count() == 1
    with psycopg.connect(postgres_url) as db:
        counts = [db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("envelopes", "band_keys")]
    assert counts == [4, 32]


def _create(url, queue):
    try:
        open_storage(url, create=Identity("ab" * 32, "test-repository")).close()
        queue.put("created")
    except RegistryError as error:
        queue.put(str(error))


def test_workers_creating_at_once_make_one_registry(postgres_url):
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_create, args=(postgres_url, queue)) for _ in range(3)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(60)
    outcomes = sorted(queue.get(timeout=5) for _ in workers)
    assert outcomes[0] == "created" and all("already holds a registry" in o for o in outcomes[1:]), outcomes
    with psycopg.connect(postgres_url) as db:
        assert db.execute("SELECT value FROM quelvane_meta WHERE name = 'schema_version'").fetchall() == [
            (str(SCHEMA_VERSION),)]


def test_refusals_are_clear_and_never_show_a_password(postgres_url, tmp_path, keys, monkeypatch):
    with pytest.raises(RegistryError, match="no registry in .*quelvane init"):
        Registry.open(postgres_url, keys)
    Registry.create(postgres_url, keys).close()
    with psycopg.connect(postgres_url, autocommit=True) as db:
        db.execute("UPDATE quelvane_meta SET value = %s", (str(SCHEMA_VERSION + 1),))
    with pytest.raises(RegistryError, match="newer than this quelvane reads .* upgrade quelvane"):
        Registry.open(postgres_url, keys)
    with psycopg.connect(postgres_url, autocommit=True) as db:
        db.execute("DROP TABLE quelvane_meta")
    with pytest.raises(RegistryError, match="not a quelvane registry"):
        Registry.open(postgres_url, keys)
    for secret in (f"postgresql://someone:hunter2@/registry?host={tmp_path}",
                   f"postgresql://someone:hun#ter2@/registry?host={tmp_path}",
                   f"postgresql://someone:hun?ter2@/registry?host={tmp_path}",
                   f"postgres:///registry?host={tmp_path}&user=someone&password=hunter2"):
        with pytest.raises(RegistryError, match="registry postgres.*\\*\\*\\*") as caught:
            Registry.open(secret, keys)
        assert "ter2" not in str(caught.value)
    for secret, message in (("postgresql://someone:hunter2@[::1/registry", "IPv6"),
                            ("postgresql://someone:hunter2%zz@/registry", "percent-encoded"),
                            (f"postgresql://someone:hun/ter2@/registry?host={tmp_path}", "percent-encoded"),
                            (f"postgresql://someone:hu@nter2@/registry?host={tmp_path}", "percent-encoded")):
        with pytest.raises(RegistryError, match=message) as caught:
            Registry.open(secret, keys)
        assert "ter2" not in str(caught.value)
    monkeypatch.setitem(sys.modules, "psycopg", None)
    monkeypatch.delitem(sys.modules, "quelvane_host.storage.postgres")
    with pytest.raises(RegistryError, match=re.escape(install_line("postgres"))):
        open_storage(postgres_url)


PUBLISHER = """
import sys
from quelvane_host import Keys, Registry
texts = {texts!r}
with Registry.open(sys.argv[1], Keys.load(sys.argv[2])) as registry:
    for i in range(12):
        print(registry.publish(texts[i % len(texts)] + "\\n\\nCopy " + str(i) + " of " + sys.argv[3]).pointer,
              flush=True)
"""


def test_two_publishers_at_once_lose_nothing(postgres_url, keys, tmp_path):
    keys.save(tmp_path / "k.key")
    Registry.create(postgres_url, keys).close()
    script = PUBLISHER.format(texts=[ARTICLE, ESSAY, NOTES, FILLER])
    children = [subprocess.Popen([sys.executable, "-c", script, postgres_url, str(tmp_path / "k.key"), name],
                                 stdout=subprocess.PIPE, text=True) for name in ("first", "second")]
    outputs = [child.communicate(timeout=120)[0] for child in children]
    assert [child.returncode for child in children] == [0, 0]
    pointers = {p for out in outputs for p in out.split()}
    assert len(pointers) == 24
    with psycopg.connect(postgres_url) as db:
        rows = db.execute(
            "SELECT p.pointer, (SELECT count(*) FROM envelopes e WHERE e.publication = p.id),"
            " (SELECT count(*) FROM band_keys b WHERE b.publication = p.id),"
            " (SELECT count(*) FROM excerpt_keys x WHERE x.publication = p.id) FROM publications p").fetchall()
    assert {r[0] for r in rows} == pointers
    assert all(envelopes == 4 and bands >= 1 and entries >= 1 for _, envelopes, bands, entries in rows)


def test_command_line_on_a_server(postgres_url, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    url = postgres_url.replace("postgresql://postgres@", "postgresql://postgres:hunter2@")
    (tmp_path / "a.txt").write_text(ARTICLE)
    runner = CliRunner()
    outputs = []
    for args in (["init"], ["publish", "a.txt"], ["identify", "a.published.txt", "--json"], ["list"]):
        result = runner.invoke(main, [*args, "--registry", url])
        assert result.exit_code == 0, result.output
        outputs.append(result.output)
    assert "hunter2" not in "".join(outputs) and "postgres:***@" in outputs[0]
    [[match]] = (result["matches"] for result in json.loads(outputs[2]))
    assert match["tier"] == "BOUND" and match["pointer"] in outputs[3]


def test_export_moves_a_registry_between_backends(postgres_url, tmp_path, keys):
    exported = io.StringIO()
    with Registry.create(tmp_path / "r.db", keys) as local:
        pointers = {local.publish(text, metadata={"title": "ö", "n": [1, 2.5]}).pointer for text in (ARTICLE, NOTES)}
        local.export_jsonl(exported)
    with Registry.create(postgres_url, keys) as shared:
        assert shared.import_jsonl(exported.getvalue().splitlines()).added == 2
        again = io.StringIO()
        shared.export_jsonl(again)
        [match] = shared.identify(ARTICLE)
        assert match.pointer in pointers and match.verdict == "match"
    assert again.getvalue() == exported.getvalue()


def test_a_read_only_role_identifies_and_cannot_publish(postgres_url, keys):
    with Registry.create(postgres_url, keys) as registry:
        pointer = registry.publish(ARTICLE).pointer
    reader = f"reader_{postgres_url.split('/')[3].split('?')[0]}"
    with psycopg.connect(postgres_url, autocommit=True) as db:
        db.execute(f"CREATE ROLE {reader} LOGIN")
        db.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO {reader}")
    with Registry.open(postgres_url.replace("postgres@", f"{reader}@"), keys) as registry:
        assert [m.pointer for m in registry.identify(ARTICLE)] == [pointer]
        with pytest.raises(RegistryError, match="permission denied"):
            registry.publish(ESSAY)
        assert registry.storage.count() == 1
    with psycopg.connect(postgres_url, autocommit=True) as db:
        db.execute(f"REVOKE ALL ON ALL TABLES IN SCHEMA public FROM {reader}")
        db.execute(f"DROP ROLE {reader}")


@pytest.mark.parametrize("url, shown", [
    ("postgresql://u:hun/ter2@host/db", "postgresql://u:***@host/db"),
    ("postgresql://u:hun#te@r2@host/db?sslmode=require", "postgresql://u:***@host/db?sslmode=require"),
    ("postgres://u@host/db?password=hunter2&user=u", "postgres://u@host/db?password=***&user=u"),
    ("postgresql:///db?host=/run/pg", "postgresql:///db?host=/run/pg"),
    ("/srv/quelvane.db", "/srv/quelvane.db"),
])
def test_a_password_is_masked_wherever_a_location_is_shown(url, shown):
    assert masked(url) == shown


def _sql(location, statement, *args):
    """Runs one statement on the registry's database behind quelvane's back."""
    if location.startswith("postgresql://"):
        with psycopg.connect(location, autocommit=True) as db:
            db.execute(statement.replace("?", "%s"), args)
    else:
        with sqlite3.connect(location) as db:
            db.execute(statement, args)


def test_a_registry_refuses_keys_it_was_not_made_with(location, keys):
    with Registry.create(location, keys) as registry:
        registry.publish(ARTICLE)
    with pytest.raises(KeyFileError, match=f"made with the keys of public key {keys.public_hex[:16]}.*restore") as caught:
        Registry.open(location, Keys.generate(keys.repository_id))
    assert keys.signing_hex not in str(caught.value)
    with pytest.raises(KeyFileError, match="repository id 'test-repository', not with 'other' of the keys given"):
        Registry.open(location, Keys(keys.signing_hex, keys.binding_hex, "other"))
    with Registry.open(location, keys) as registry:
        assert registry.storage.count() == 1


def test_a_registry_made_before_identities_takes_the_keys_of_its_publications(location, keys):
    with Registry.create(location, keys) as registry:
        registry.publish(ARTICLE)
    _sql(location, "DELETE FROM quelvane_meta WHERE name IN ('public_key', 'repository_id')")
    stranger = Keys.generate(keys.repository_id)
    with pytest.raises(KeyFileError, match=f"holds publications signed by public key {keys.public_hex[:16]}"):
        Registry.open(location, stranger)
    # Opened for reading only, the keys are checked and nothing is recorded.
    with Registry(open_storage(location, read_only=True), keys) as reader:
        assert reader.storage.record_identity(Identity(keys.public_hex, "x")) == Identity(keys.public_hex, "x")
        assert reader.storage.identity() is None
    with Registry.open(location, keys) as registry:
        assert registry.storage.identity() == Identity(keys.public_hex, keys.repository_id)
    with pytest.raises(KeyFileError, match="made with the keys of public key"):
        Registry.open(location, stranger)


def test_an_empty_registry_made_before_identities_takes_the_first_keys(location, keys):
    Registry.create(location, keys).close()
    _sql(location, "DELETE FROM quelvane_meta WHERE name IN ('public_key', 'repository_id')")
    first = Keys.generate("first")
    Registry.open(location, first).close()
    with pytest.raises(KeyFileError, match=f"public key {first.public_hex[:16]}"):
        Registry.open(location, keys)


def test_a_read_only_open_reads_and_refuses_writes(registry, location, keys):
    pointer = registry.publish(ARTICLE).pointer
    with Registry(open_storage(location, read_only=True), keys) as reader:
        assert [m.pointer for m in reader.identify(ARTICLE)] == [pointer]
        assert [s.pointer for s in reader.list()] == [pointer]
        with pytest.raises(RegistryError, match="is read-only"):
            reader.publish(ESSAY)
    assert registry.storage.count() == 1


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_metadata_without_a_json_number_is_refused(registry, value):
    with pytest.raises(InputError, match="finite numbers"):
        registry.publish(ARTICLE, metadata={"title": "Ferry", "score": [value]})
    assert registry.storage.count() == 0 and registry.list() == []


def test_a_lost_key_file_says_to_restore_it_and_init_makes_nothing(location, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QUELVANE_REGISTRY", location)
    runner = CliRunner()
    assert runner.invoke(main, ["init"]).exit_code == 0
    keys = Keys.load(tmp_path / "quelvane.key")
    (tmp_path / "quelvane.key").rename(tmp_path / "backup.key")
    listed = runner.invoke(main, ["list"])
    assert listed.exit_code == 3 and "restore it from its backup" in listed.output
    assert keys.public_hex[:16] in listed.output and "quelvane init" not in listed.output
    init = runner.invoke(main, ["init"])
    assert init.exit_code == 3 and "restore the key file from its backup" in init.output
    assert not (tmp_path / "quelvane.key").exists()
    (tmp_path / "backup.key").rename(tmp_path / "quelvane.key")
    assert runner.invoke(main, ["list"]).exit_code == 0


def test_manifests_are_kept_with_their_publication_and_older_ones_backfilled(location, keys, tmp_path):
    manifests = pytest.importorskip("quelvane_host.manifests")
    if not manifests.available():
        pytest.skip(manifests.unavailable_reason())
    from quelvane_host.signing_identity import make_test_identity

    signing = make_test_identity(tmp_path)
    # A registry from before manifests: one publication, with a pointer of 128 random bits.
    with Registry.create(location, keys) as registry:
        older = registry.publish(ESSAY)
    old_pointer = "0" * 12 + "f" + "0" * 19  # version nibble 15: no version-4 UUID
    _sql(location, "UPDATE publications SET pointer = ? WHERE pointer = ?", old_pointer, older.pointer)
    _as_version(location, 3)  # before manifests
    with pytest.raises(RegistryError, match="read-only"):
        open_storage(location, read_only=True)  # not migrated by a reader
    with Registry(open_storage(location), keys, signing=signing) as registry:
        assert registry.storage.schema_version() == SCHEMA_VERSION
        new = registry.publish(ARTICLE, metadata={"title": "Ferry"})
        assert registry.show(new.pointer).manifest == new.manifest is not None
        assert registry.storage.manifest(manifests.manifest_id_for(new.pointer)) == (new.pointer, new.manifest)
        old_id = manifests.manifest_id_for(old_pointer)
        assert registry.show(old_pointer).manifest is None and registry.storage.manifest(old_id) is None
        assert registry.backfill_manifests() == 1
        pointer, store = registry.storage.manifest(old_id)
        assert pointer == old_pointer and registry.backfill_manifests() == 0
        checked = manifests.validate(store, older.published)
        assert (checked.state, checked.manifest_id) == ("Valid", old_id)
    _sql(location, "DELETE FROM publications WHERE pointer = ?", new.pointer)
    with Registry.open(location, keys) as registry:
        assert registry.storage.manifest(manifests.manifest_id_for(new.pointer)) is None


def _sql_many(location, statement, rows):
    """Runs one statement for each of `rows` on the registry's database behind quelvane's back;
    returns what a query read."""
    if location.startswith("postgresql://"):
        with psycopg.connect(location, autocommit=True) as db, db.cursor() as cursor:
            if statement.startswith("SELECT"):
                return cursor.execute(statement.replace("?", "%s"), rows[0]).fetchall()
            cursor.executemany(statement.replace("?", "%s"), rows)
    else:
        with sqlite3.connect(location) as db:
            if statement.startswith("SELECT"):
                return db.execute(statement, rows[0]).fetchall()
            db.executemany(statement, rows)


_OLD_WORDS = re.compile("[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]|[^\\W_\u3040-\u30ff\u3400-\u4dbf"
                        "\u4e00-\u9fff\uf900-\ufaff]+")
_STORED_KEYS = "SELECT key, position FROM excerpt_keys WHERE publication = (SELECT id FROM publications WHERE pointer = ?)"


def _stored_keys(location, pointer):
    return sorted((key % (1 << 64), position) for key, position in _sql_many(location, _STORED_KEYS, [(pointer,)]))


def test_an_upgrade_derives_again_the_keys_of_texts_indexed_one_character_to_a_word(location, keys):
    with Registry.create(location, keys) as registry:
        chinese, english = registry.publish(ZH_FERRY), registry.publish(ARTICLE)
        visible = registry.show(chinese.pointer).text
    # The keys an older quelvane stored: every Han or kana character a word of its own.
    old = excerpts.index_entries(" ".join(_OLD_WORDS.findall(visible)))
    _sql(location, "DELETE FROM excerpt_keys WHERE publication = (SELECT id FROM publications WHERE pointer = ?)",
         chinese.pointer)
    _sql_many(location, "INSERT INTO excerpt_keys (key, publication, position) SELECT ?, id, ? FROM publications"
              " WHERE pointer = ?", [(signed(k), at, chinese.pointer) for k, at in old])
    _sql(location, "DELETE FROM quelvane_meta WHERE name = 'segmentation'")
    english_keys = _stored_keys(location, english.pointer)
    _as_version(location, SCHEMA_VERSION - 1)
    passage = ZH_FERRY[ZH_FERRY.index("王船长说"):ZH_FERRY.index("去年秋天")]
    # Without ICU the upgrade is refused, saying what to install, and leaves the registry as it was.
    hidden = subprocess.run([sys.executable, "-c", "import sys; sys.modules['icu'] = None; from quelvane_host.storage"
                             " import open_storage; open_storage(sys.argv[1])", location], capture_output=True, text=True)
    assert hidden.returncode != 0 and install_line("icu") in hidden.stderr
    assert _sql_many(location, "SELECT value FROM quelvane_meta WHERE name = ?", [("schema_version",)]) == [
        (str(SCHEMA_VERSION - 1),)]
    with Registry.open(location, keys) as registry:
        assert registry.storage.schema_version() == SCHEMA_VERSION
        assert _stored_keys(location, chinese.pointer) == sorted(index_of(visible).excerpt_keys) != sorted(old)
        assert _stored_keys(location, english.pointer) == english_keys
        [match] = registry.identify(f"{ZH_LIBRARY}\n\n{passage}", weak=True)
        assert (match.pointer, match.evidence.found_by) == (chinese.pointer, ("excerpt index",))
    assert _sql_many(location, "SELECT value FROM quelvane_meta WHERE name = ?", [("segmentation",)]) == [
        (segmentation(),)]
