"""C2PA manifest stores for publications and the signing identity behind them, with the real C2PA
SDK, real certificates and a real registry."""
import base64
import datetime
import hashlib
import io
import json
import os
import stat
import subprocess
import sys
import uuid

import pytest

import quelvane

c2pa = pytest.importorskip("c2pa", reason="the C2PA SDK (c2pa-python) is not installed")
cbor2 = pytest.importorskip("cbor2")
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

from quelvane_host import manifests, signing_identity  # noqa: E402
from quelvane_host.errors import IdentityError, InputError, ManifestError  # noqa: E402
from quelvane_host.extras import install_line  # noqa: E402
from quelvane_host.signing_identity import SigningIdentity, import_identity, make_test_identity  # noqa: E402

from .texts import ARTICLE  # noqa: E402

FLAGS = [(False, False), (False, True), (True, False), (True, True)]
PEM = serialization.Encoding.PEM


@pytest.fixture(scope="module")
def identity_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("identity")
    make_test_identity(folder)
    return folder


@pytest.fixture(scope="module")
def identity(identity_dir):
    return SigningIdentity.load(identity_dir)


@pytest.fixture(scope="module")
def root_pem(identity_dir):
    return (identity_dir / signing_identity.TEST_ROOT_FILE).read_text()


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """(publish result, alg -> the signed assertion CBOR hex) of a real publication."""
    from quelvane_host import Keys, Registry
    folder = tmp_path_factory.mktemp("registry")
    Keys.generate("manifest-tests").save(folder / "k.key")
    keys = Keys.load(folder / "k.key")
    with Registry.create(folder / "registry.db", keys) as registry:
        result = registry.publish(ARTICLE)
        publication = registry.show(result.pointer)
    signed = {e.alg: quelvane.verify(e.cose_hex, keys.public_hex) for e in publication.envelopes}
    return result, signed


@pytest.fixture(scope="module")
def store(identity, published):
    result, signed = published
    return manifests.build_store(identity, result.published, signed, result.pointer, title="article.published.txt")


def names(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def chain(signer_key, *, usage=True, extended=True, authority=False, days=30):
    """(chain PEM, root PEM) of an end-entity certificate for `signer_key` under a fresh P-256 root."""
    now = datetime.datetime.now(datetime.timezone.utc)
    root_key = ec.generate_private_key(ec.SECP256R1())

    def certificate(subject, public, ca, extensions, lifetime):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(names("Root"))
                   .public_key(public).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=2)).not_valid_after(now + lifetime)
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(root_key, hashes.SHA256())

    def key_usage(sign, certify):
        return x509.KeyUsage(sign, False, False, False, False, certify, certify, False, False)

    root = certificate(names("Root"), root_key.public_key(), True, [(key_usage(False, True), True)],
                       datetime.timedelta(days=365))
    extensions = [(key_usage(usage, False), True),
                  (x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key()), False)]
    if extended:
        extensions.append((x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]), False))
    signer = certificate(names("Signer"), signer_key.public_key(), authority, extensions, datetime.timedelta(days=days))
    return signer.public_bytes(PEM) + root.public_bytes(PEM), root.public_bytes(PEM).decode()


def key_pem(key, encryption=None):
    return key.private_bytes(PEM, serialization.PrivateFormat.PKCS8, encryption or serialization.NoEncryption())


@pytest.mark.parametrize("trusted", [False, True], ids=["no-anchor", "test-root-anchor"])
def test_publication_store_validates_and_carries_the_four_soft_bindings(store, published, root_pem, trusted):
    result, signed = published
    found = manifests.validate(store, result.published, root_pem if trusted else "")

    assert (found.state, found.failures) == (("Trusted", ()) if trusted else ("Valid", ("signingCredential.untrusted",)))
    assert found.hard_binding_holds
    # The label names the pointer the watermark carries (the registry's pointer is not a v4 UUID:
    # its version and variant bits are set).
    assert found.manifest_id == manifests.manifest_id_for(result.pointer)
    assert uuid.UUID(manifests.parse_manifest_id(found.manifest_id)).int & ~(0xF << 76 | 0x3 << 62) == \
        uuid.UUID(result.pointer).int & ~(0xF << 76 | 0x3 << 62)
    assert set(found.soft_bindings) == set(signed) and len(signed) == 4
    for alg, stored in found.soft_bindings.items():
        # The same record; the SDK writes map keys in alphabetical order and the empty pad as an array.
        assert cbor2.loads(bytes.fromhex(stored)) == {**cbor2.loads(bytes.fromhex(signed[alg])), "pad": []}
        assert stored.endswith("63706164" "80")
        for flags in FLAGS:
            assert quelvane.verify_tier(result.published, stored, *flags) == \
                quelvane.verify_tier(result.published, signed[alg], *flags)
    assert manifests.soft_bindings(store) == found.soft_bindings


def test_any_c2pa_reader_finds_the_actions_hard_binding_and_signer(store, published):
    # Read as an outside verifier would, with the SDK alone.
    result, _ = published
    reader = c2pa.Reader("text/plain", io.BytesIO(result.published.encode()), manifest_data=store)
    manifest = reader.get_active_manifest()
    assert manifest["title"] == "article.published.txt"
    assert manifest["signature_info"]["alg"] == "Ed25519"
    assert [a["label"] for a in manifest["assertions"]] == ["c2pa.actions.v2"] + ["c2pa.soft-binding"] * 4
    assert manifest["assertions"][0]["data"]["actions"] == [
        {"action": "c2pa.created", "digitalSourceType": manifests.DIGITAL_SOURCE_TYPE}]
    hard = json.loads(reader.detailed_json())["manifests"][manifest["label"]]["assertion_store"]["c2pa.hash.data"]
    assert hard["alg"] == "sha256"
    assert base64.b64decode(hard["hash"]) == hashlib.sha256(result.published.encode("utf-8")).digest()


def test_one_changed_character_breaks_the_hard_binding_only(store, published, root_pem):
    result, _ = published
    position = result.published.index("ferry")
    edited = result.published[:position] + "b" + result.published[position + 1:]
    found = manifests.validate(store, edited, root_pem)
    assert found.state == "Invalid" and "assertion.dataHash.mismatch" in found.failures
    assert not found.hard_binding_holds
    assert len(found.soft_bindings) == 4  # what still binds an edited copy


@pytest.mark.parametrize("text_format", ["markdown", "html"])
def test_other_formats_sign_the_same_way(identity, root_pem, published, text_format):
    _, signed = published
    text = "<p>A page.</p>" if text_format == "html" else "# A page\n\nWords."
    pointer = manifests.new_pointer()
    built = manifests.build_store(identity, text, signed, pointer, title="page", format=text_format)
    found = manifests.validate(built, text, root_pem)
    assert found.state == "Trusted" and found.manifest_id == f"urn:c2pa:{uuid.UUID(pointer)}"


@pytest.mark.parametrize("make_key, algorithm", [
    (lambda: ec.generate_private_key(ec.SECP256R1()), "es256"),
    (lambda: ec.generate_private_key(ec.SECP384R1()), "es384"),
    (ed25519.Ed25519PrivateKey.generate, "ed25519"),
])
def test_imported_chain_signs_and_is_trusted_under_its_root(published, make_key, algorithm):
    result, signed = published
    key = make_key()
    chain_pem, root = chain(key)
    identity = import_identity(chain_pem, key_pem(key))
    assert identity.algorithm == algorithm and not identity.is_test
    built = manifests.build_store(identity, result.published, signed, result.pointer, title="t")
    assert manifests.validate(built, result.published, root).state == "Trusted"


def refusals():
    key = ec.generate_private_key(ec.SECP256R1())
    good_chain = chain(key)[0]
    other = ec.generate_private_key(ec.SECP256R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    p521 = ec.generate_private_key(ec.SECP521R1())
    return [
        ("another key", good_chain, key_pem(other), "does not belong"),
        ("no digitalSignature", chain(key, usage=False)[0], key_pem(key), "digitalSignature"),
        ("no extended usage", chain(key, extended=False)[0], key_pem(key), "extended key usage"),
        ("CA first", chain(key, authority=True)[0], key_pem(key), "CA certificate"),
        ("expired", chain(key, days=-1)[0], key_pem(key), "expired"),
        ("encrypted key", good_chain, key_pem(key, serialization.BestAvailableEncryption(b"pw")), "encrypted"),
        ("not a key", good_chain, b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "not a PEM"),
        ("not a chain", b"hello", key_pem(key), "not PEM certificates"),
        ("RSA", chain(rsa_key)[0], key_pem(rsa_key), "neither Ed25519 nor ECDSA"),
        ("P-521", chain(p521)[0], key_pem(p521), "P-256"),
    ]


@pytest.mark.parametrize("case, chain_pem, private, expected", refusals(), ids=lambda v: v if isinstance(v, str) else "")
def test_unusable_identity_is_refused_without_showing_the_key(case, chain_pem, private, expected):
    with pytest.raises(IdentityError, match=expected) as caught:
        import_identity(chain_pem, private)
    body = b"".join(private.splitlines()[1:-1]).decode()
    message = str(caught.value)
    assert body[:40] not in message.replace("\n", "") and "PRIVATE" not in message


def test_identity_files_are_owner_only_load_back_and_never_show_the_key(tmp_path):
    made = make_test_identity(tmp_path, algorithm="es256", name="Hollins Gazette")
    for name in (signing_identity.CHAIN_FILE, signing_identity.KEY_FILE, signing_identity.TEST_ROOT_FILE):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o600
    loaded = SigningIdentity.load(tmp_path)
    assert (loaded.algorithm, loaded.is_test, loaded.chain_pem, loaded.key_pem) == (
        "es256", True, made.chain_pem, made.key_pem)
    secret = b"".join(made.key_pem.splitlines()[1:-1]).decode()
    for shown in (repr(loaded), str(loaded), f"{loaded}"):
        assert "Hollins Gazette" in shown and secret[:24] not in shown and "PRIVATE" not in shown
    with pytest.raises(IdentityError, match="already exists"):
        make_test_identity(tmp_path)
    (tmp_path / "partial").mkdir()
    (tmp_path / "partial" / signing_identity.KEY_FILE).write_text("someone's key")
    with pytest.raises(IdentityError, match="already exists"):
        make_test_identity(tmp_path / "partial")
    assert sorted(p.name for p in (tmp_path / "partial").iterdir()) == [signing_identity.KEY_FILE]
    os.chmod(tmp_path / signing_identity.KEY_FILE, 0o644)
    with pytest.raises(IdentityError, match="chmod 600"):
        SigningIdentity.load(tmp_path)
    with pytest.raises(IdentityError, match="quelvane init"):
        SigningIdentity.load(tmp_path / "elsewhere")
    with pytest.raises(IdentityError, match="unknown signing algorithm"):
        make_test_identity(tmp_path / "elsewhere", algorithm="rs256")


def test_trust_anchors_are_kept_once_and_make_validation_trusted(tmp_path, identity_dir, root_pem, store, published):
    assert signing_identity.trust_anchors(tmp_path) == ""
    assert signing_identity.add_trust_anchor(tmp_path, root_pem.encode()) == 1
    assert signing_identity.add_trust_anchor(tmp_path, root_pem.encode()) == 1
    other_root = chain(ec.generate_private_key(ec.SECP256R1()))[1]
    assert signing_identity.add_trust_anchor(tmp_path, other_root.encode()) == 2
    assert stat.S_IMODE((tmp_path / signing_identity.TRUST_FILE).stat().st_mode) == 0o600
    end_entity = (identity_dir / signing_identity.CHAIN_FILE).read_bytes()
    with pytest.raises(IdentityError, match="not a CA certificate"):
        signing_identity.add_trust_anchor(tmp_path, end_entity)
    with pytest.raises(IdentityError, match="trust anchor is not PEM certificates"):
        signing_identity.add_trust_anchor(tmp_path, b"")
    assert signing_identity.trust_anchors(tmp_path).count("BEGIN CERTIFICATE") == 2  # unchanged by refusals
    result, _ = published
    assert manifests.validate(store, result.published, signing_identity.trust_anchors(tmp_path)).state == "Trusted"


def test_a_forked_process_signs_after_its_parent(identity, published, root_pem):
    # The signer and settings kept between publications are native handles: a worker forked
    # after the parent signed must still sign.
    result, signed = published
    manifests.build_store(identity, result.published, signed, result.pointer, title="parent")
    child = os.fork()
    if child == 0:
        try:
            built = manifests.build_store(identity, result.published, signed, result.pointer, title="child")
            os._exit(0 if manifests.validate(built, result.published, root_pem).state == "Trusted" else 1)
        except BaseException:  # the child must never return into the test run
            os._exit(2)
    assert os.waitpid(child, 0)[1] == 0


def test_threads_sign_at_once(identity, published, root_pem):
    # The kept signer and context are shared by every thread that publishes (the service's workers).
    from concurrent.futures import ThreadPoolExecutor
    result, signed = published
    pointers = [manifests.new_pointer() for _ in range(16)]
    with ThreadPoolExecutor(4) as pool:
        stores = list(pool.map(lambda p: manifests.build_store(identity, result.published, signed, p, title=p),
                               pointers))
    for pointer, built in zip(pointers, stores):
        found = manifests.validate(built, result.published, root_pem)
        assert (found.state, manifests.parse_manifest_id(found.manifest_id)) == ("Trusted", pointer)


def test_pointers_and_manifest_ids():
    pointer = manifests.new_pointer()
    assert uuid.UUID(pointer).version == 4 and len(pointer) == 32
    assert manifests.parse_manifest_id(manifests.manifest_id_for(pointer)) == pointer
    older = "00" * 16  # a pointer from before: not a version-4 UUID
    assert manifests.manifest_id_for(older) == "urn:c2pa:00000000-0000-4000-8000-000000000000"
    for bad in ["", "zz" * 16, "00" * 15]:
        with pytest.raises(InputError, match="32 hex"):
            manifests.manifest_id_for(bad)
    for bad in ["urn:c2pa:00000000-0000-1000-8000-000000000000",  # version 1
                f"urn:uuid:{uuid.UUID(pointer)}", str(uuid.UUID(pointer)),
                f"urn:c2pa:{str(uuid.UUID(pointer)).upper()}", f"urn:c2pa:{pointer}", "urn:c2pa:" + "x" * 36]:
        with pytest.raises(InputError, match="not a manifest id"):
            manifests.parse_manifest_id(bad)


def test_malformed_input_is_a_clear_error(identity, published):
    result, signed = published
    swapped = dict(signed)
    fingerprint, structure = list(signed)[:2]
    swapped[fingerprint] = signed[structure]
    with pytest.raises(ManifestError, match="not a soft-binding record of that algorithm"):
        manifests.build_store(identity, result.published, swapped, result.pointer, title="t")
    with pytest.raises(ManifestError, match="not CBOR hex"):
        manifests.build_store(identity, result.published, {fingerprint: "zz"}, result.pointer, title="t")
    for junk in [b"", b"junk", b"\x00\x00\x00\x08jumb" * 4]:
        with pytest.raises(ManifestError, match="not a readable C2PA manifest store"):
            manifests.validate(junk, result.published)
        with pytest.raises(ManifestError, match="not a readable C2PA manifest store"):
            manifests.soft_bindings(junk)
    store = manifests.build_store(identity, result.published, signed, result.pointer, title="t")
    with pytest.raises(ManifestError, match="trust anchors are not usable"):
        manifests.validate(store, result.published, "not a certificate")
    with pytest.raises(InputError, match="lone surrogate"):
        manifests.validate(store, "text \ud800")


@pytest.mark.parametrize("module", ["c2pa", "cbor2", "cryptography"])
def test_missing_extra_names_the_install_line(module):
    # A fresh interpreter in which one part of the extra cannot be imported, as where it is not installed.
    code = (f"import sys; sys.modules[{module!r}] = None\n"
            "from quelvane_host import manifests\n"
            "assert not manifests.available()\n"
            "try:\n    manifests.soft_bindings(b'')\n"
            "except manifests.ManifestError as error:\n    assert str(error) == manifests.unavailable_reason()\n"
            "    print(error)\n")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    assert install_line("c2pa") in shown and "C2PA manifests" in shown and module in shown
