import velnor.services.corlap as corlap


def test_corlap_binds_its_names_in_order():
    names = [n for n in vars(corlap) if not n.startswith("__")]
    assert names == [
        "ast", "asyncio", "copy", "logging", "types", "Callable", "Generator", "SourceFileLoader",
        "Path", "Any", "ReferenceLoader", "Model", "Reference", "Singleton", "settings",
        "TransactionNotFoundError", "logger", "is_transaction", "CorlapService",
    ]
